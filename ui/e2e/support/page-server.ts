// Serves a built page folder the way the desktop shell serves its embedded copy: exact path
// lookup, the entry page for the root and for every unknown path, the Content-Type of the asset
// table, and the product's content policy on every HTML answer.
import { readFile, readdir } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join, relative, sep } from "node:path";

// The Content-Type by extension, as the asset packer records it.
const MIME_TYPES: Record<string, string> = {
  html: "text/html; charset=utf-8",
  js: "text/javascript",
  css: "text/css",
  svg: "image/svg+xml",
  png: "image/png",
  woff2: "font/woff2",
  json: "application/json",
};
const FALLBACK_MIME_TYPE = "application/octet-stream";

export function mimeTypeFor(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  if (dot < 0) {
    return FALLBACK_MIME_TYPE;
  }
  return MIME_TYPES[name.slice(dot + 1).toLowerCase()] ?? FALLBACK_MIME_TYPE;
}

async function listFiles(root: string): Promise<Map<string, string>> {
  const files = new Map<string, string>();
  for (const entry of await readdir(root, { recursive: true, withFileTypes: true })) {
    if (entry.isFile()) {
      const file = join(entry.parentPath, entry.name);
      files.set("/" + relative(root, file).split(sep).join("/"), file);
    }
  }
  return files;
}

export interface PageServer {
  origin: string;
  close(): Promise<void>;
}

export async function startPageServer(root: string, policy: string): Promise<PageServer> {
  const files = await listFiles(root);
  const entry = files.get("/index.html");
  if (!entry) {
    throw new Error(`${root} has no index.html: build the page first`);
  }
  const server: Server = createServer((request, response) => {
    // The shell sees the path without query or fragment and compares it byte for byte.
    const path = (request.url ?? "/").split(/[?#]/, 1)[0];
    const servedPath = files.has(path) ? path : "/index.html";
    const mimeType = mimeTypeFor(servedPath);
    readFile(files.get(servedPath) ?? entry).then(
      (body) => {
        const headers: Record<string, string> = {
          "Content-Type": mimeType,
          "Content-Length": String(body.length),
          "Cache-Control": "no-store",
        };
        if (mimeType.startsWith("text/html")) {
          headers["Content-Security-Policy"] = policy;
        }
        response.writeHead(200, headers);
        response.end(request.method === "HEAD" ? undefined : body);
      },
      (error: unknown) => {
        response.writeHead(500, { "Content-Type": "text/plain" });
        response.end(String(error));
      },
    );
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
