// The page's side of the host: injected at document start into the application's own pages
// only. Every call travels as one JSON text through the "halvoren" message handler and comes
// back as one JSON text {"ok": bool, "value": ...}; events arrive through __HALVOREN_EVENT__.
// Every message carries this load's secret, which the shell writes into the script and which
// stays in this closure: a message without it (from another frame, or a script that posts to the
// handler itself) is refused. What is used later is taken now, before any script of the page
// can replace it.
(() => {
  'use strict';
  const secret = '@BRIDGE_SECRET@';
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const create = Object.create;
  const assign = Object.assign;
  if (window.top !== window || window.location.origin !== 'halvoren://app') {
    return;
  }
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.halvoren;
  if (!channel) {
    return;
  }
  const post = channel.postMessage.bind(channel);

  const call = (message) => {
    // Without a prototype, no setter or toJSON that the page adds ever sees the secret.
    const sent = assign(create(null), message, { origin: window.location.origin, secret });
    return post(stringify(sent)).then((text) => {
      const answer = parse(text);
      if (answer.ok) {
        return answer.value;
      }
      throw answer.value;
    });
  };

  let next_id = 1;
  const listeners = new Map();  // event name -> Map(id -> handler)
  const progress = new Map();   // download channel id -> callback

  const deliver = (kind, name, payload_text) => {
    const payload = parse(payload_text);
    if (kind === 'progress') {
      const callback = progress.get(Number(name));
      if (callback) {
        callback(payload);
      }
      return;
    }
    const handlers = listeners.get(name);
    if (!handlers) {
      return;
    }
    for (const [id, handler] of Array.from(handlers)) {
      try {
        handler({ event: name, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  const host = Object.freeze({
    invoke(cmd, args) {
      return call({ op: 'invoke', cmd, args: args === undefined ? null : args });
    },
    listen(event, handler) {
      if (typeof event !== 'string' || typeof handler !== 'function') {
        return Promise.reject('listen necesita un nombre de evento y una función.');
      }
      const id = next_id++;
      if (!listeners.has(event)) {
        listeners.set(event, new Map());
      }
      listeners.get(event).set(id, handler);
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      const handlers = listeners.get(event);
      if (handlers) {
        handlers.delete(id);
      }
    },
    setTheme(theme) {
      return call({ op: 'setTheme', theme: theme === undefined ? null : theme });
    },
    updater: Object.freeze({
      check(options) {
        const given = options || {};
        return call({
          op: 'updater.check',
          timeout: given.timeout === undefined ? null : given.timeout,
          headers: given.headers === undefined ? null : given.headers,
        });
      },
      downloadAndInstall(rid, onEvent) {
        const id = next_id++;
        if (typeof onEvent === 'function') {
          progress.set(id, onEvent);
        }
        return call({ op: 'updater.downloadAndInstall', rid, channel: id })
          .finally(() => progress.delete(id));
      },
      close(rid) {
        return call({ op: 'updater.close', rid });
      },
    }),
  });

  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, '__HALVOREN_HOST__', { value: host, ...fixed });
  Object.defineProperty(window, '__HALVOREN_EVENT__', { value: deliver, ...fixed });
})();
