import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config";

// The unit tests see the page exactly as the product build does: same plugins, same defines.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: "jsdom",
      setupFiles: ["./src/test-setup.ts"],
      include: ["src/**/*.test.{ts,tsx}"],
      // Tests that load the page's modules afresh can take seconds when the machine is busy
      // (ctest runs them beside the native suites).
      testTimeout: 60_000,
      // Each worker must report its start within a fixed minute; a few workers, each with more
      // of a busy machine, do so where one per processor did not.
      maxWorkers: 2,
    },
  }),
);
