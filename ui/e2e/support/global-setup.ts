// Reads the test configuration from the environment once, starts the page server and hands
// its origin to every test file.
//   HALVOREN_PAGE_DIST          the built page folder (default: dist)
//   HALVOREN_PAGE_POLICY_FILE   a file holding the content policy that print_page_policy printed,
//   or HALVOREN_PAGE_POLICY     the policy itself; one of the two is required
//   HALVOREN_PAGE_ARTIFACTS     where the pictures go (default: a folder under the system's temp)
//   HALVOREN_CHROMIUM           the browser (default: /usr/bin/chromium)
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { TestProject } from "vitest/node";
import { startPageServer } from "./page-server";

declare module "vitest" {
  export interface ProvidedContext {
    pageOrigin: string;
    artifactsDir: string;
  }
}

function readPolicy(): string {
  const file = process.env.HALVOREN_PAGE_POLICY_FILE;
  const policy = file ? readFileSync(file, "utf8") : (process.env.HALVOREN_PAGE_POLICY ?? "");
  const trimmed = policy.trim();
  if (!trimmed.includes("default-src")) {
    throw new Error(
      "The page's content policy is missing: set HALVOREN_PAGE_POLICY_FILE to the output of " +
        "print_page_policy (built in the debug preset), or HALVOREN_PAGE_POLICY to its text.",
    );
  }
  return trimmed;
}

export default async function setup(project: TestProject) {
  const policy = readPolicy();
  const dist = resolve(process.env.HALVOREN_PAGE_DIST ?? "dist");
  const chromium = process.env.HALVOREN_CHROMIUM ?? "/usr/bin/chromium";
  if (!existsSync(chromium)) {
    throw new Error(`No browser at ${chromium}: install Debian's chromium (scripts/setup.sh).`);
  }
  const artifactsDir = resolve(
    process.env.HALVOREN_PAGE_ARTIFACTS ?? join(tmpdir(), "halvoren-page-artifacts"),
  );
  mkdirSync(artifactsDir, { recursive: true });
  const server = await startPageServer(dist, policy);
  project.provide("pageOrigin", server.origin);
  project.provide("artifactsDir", artifactsDir);
  return () => server.close();
}
