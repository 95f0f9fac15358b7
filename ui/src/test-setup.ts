import "./testing/dom";
// Loaded before every unit test file: the DOM matchers, and a clean document after each test
// (Testing Library cleans up by itself only where the test functions are globals).
import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
});
