import "./testing/dom";
// Loaded before every unit test file: the DOM matchers, and a clean document after each test
// (Testing Library cleans up by itself only where the test functions are globals).
import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// A loaded machine (a parallel build, say) can take far more than the default second to render.
configure({ asyncUtilTimeout: 20_000 });

afterEach(() => {
  cleanup();
});
