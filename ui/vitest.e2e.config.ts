import { defineConfig } from "vitest/config";

// The page in Debian's chromium: one browser per file, files one after another (each scenario
// already drives a whole browser), with time to spare on a loaded machine.
export default defineConfig({
  // Its own cache, since ctest may run it beside the unit tests in the same folder.
  cacheDir: "node_modules/.vite-e2e",
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["./e2e/support/global-setup.ts"],
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 180_000,
    teardownTimeout: 60_000,
    // A condition polled from the test holds once the browser gets to it, which on a loaded
    // machine can take far longer than the default second.
    expect: { poll: { timeout: 30_000 } },
  },
});
