import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callCommand, NEEDS_LAUNCHER, OFFICIAL_LINKS_ONLY, PREVIEW_PREFERENCES_KEY } from "./commands";
import type { Settings, Snapshot } from "./types";

// Outside the host the page answers from its browser preview.
describe("browser preview", () => {
  beforeEach(() => window.localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it("answers get_snapshot with the built-in catalog and default preferences", async () => {
    const snapshot = await callCommand<Snapshot>("get_snapshot");
    expect(snapshot.platform).toBe("browser");
    expect(snapshot.version).toBe("0.1.11");
    expect(snapshot.catalog.apps).toHaveLength(11);
    expect(snapshot.catalog.apps.filter((app) => app.status === "coming_soon")).toHaveLength(1);
    expect(snapshot.catalog.apps.every((app) => app.releases.length === 0)).toBe(true);
    expect(snapshot.installations).toEqual([]);
    expect(snapshot.settings).toEqual({
      theme: "system",
      channel: "stable",
      checkOnStartup: true,
      closeToTray: true,
      companyId: null,
      deviceId: "browser-preview",
    });
    expect([snapshot.catalogTrusted, snapshot.catalogExpired, snapshot.releaseSigningConfigured, snapshot.selfUpdateConfigured])
      .toEqual([false, false, false, false]);
    expect(snapshot.apiUrl).toBe("https://api.halvoren.com");
    expect(snapshot.releasesUrl).toBe("https://updates.halvoren.com");
  });

  it.each([
    ["broken JSON", "{not json", { theme: "system", checkOnStartup: true }],
    ["a JSON array", "[1,2]", { theme: "system", checkOnStartup: true }],
    ["stored false and empty text kept", '{"checkOnStartup":false,"theme":"","closeToTray":null}', { theme: "", checkOnStartup: false, closeToTray: true }],
    ["stored values", '{"theme":"dark","channel":"beta","companyId":7,"deviceId":"x"}', { theme: "dark", channel: "beta", companyId: null, deviceId: "browser-preview" }],
  ])("reads stored preferences: %s", async (_, stored, expected) => {
    window.localStorage.setItem(PREVIEW_PREFERENCES_KEY, stored);
    const { settings } = await callCommand<Snapshot>("get_snapshot");
    expect(settings).toMatchObject(expected);
  });

  it("stores save_settings over the preferences, unchecked, and answers with them", async () => {
    window.localStorage.setItem(PREVIEW_PREFERENCES_KEY, "{broken");
    const saved = await callCommand<Settings>("save_settings", { theme: "sepia", closeToTray: false });
    expect(saved).toMatchObject({ theme: "sepia", closeToTray: false, channel: "stable" });
    expect(JSON.parse(window.localStorage.getItem(PREVIEW_PREFERENCES_KEY)!)).toEqual(saved);
    expect((await callCommand<Snapshot>("get_snapshot")).settings.theme).toBe("sepia");
  });

  it("falls back to the defaults when the storage cannot be read", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect((await callCommand<Snapshot>("get_snapshot")).settings.checkOnStartup).toBe(true);
  });

  it("opens official https links in a new context without opener or referrer", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await expect(callCommand("open_link", { url: "https://ayuda.halvoren.com/x" })).resolves.toBeUndefined();
    await callCommand("open_link", { url: "https://HALVOREN.com/registro" });
    expect(open.mock.calls).toEqual([
      ["https://ayuda.halvoren.com/x", "_blank", "noopener,noreferrer"],
      ["https://halvoren.com/registro", "_blank", "noopener,noreferrer"],
    ]);
  });

  it.each([
    "http://halvoren.com/",
    "https://evilhalvoren.com/",
    "https://halvoren.com.evil.net/",
    "ftp://halvoren.com/",
  ])("refuses %s", async (url) => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await expect(callCommand("open_link", { url })).rejects.toEqual({ message: OFFICIAL_LINKS_ONLY });
    expect(open).not.toHaveBeenCalled();
  });

  it("rejects an unparsable link with the parser's own error", async () => {
    await expect(callCommand("open_link", { url: "no es una dirección" })).rejects.toBeInstanceOf(TypeError);
  });

  it.each(["refresh_catalog", "install_app", "login", "uninstall_app", "restore_session"])(
    "refuses %s with the sentence that it needs the installed launcher",
    async (name) => {
      await expect(callCommand(name, { appId: "telar" })).rejects.toEqual({ message: NEEDS_LAUNCHER });
    },
  );
});
