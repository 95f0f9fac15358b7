import { describe, expect, it } from "vitest";
import {
  compareVersions,
  errorMessage,
  formatSize,
  GENERIC_FAILURE,
  hasUpdate,
  iconSource,
  latestRelease,
} from "./helpers";
import { app, release, snapshot, withApps } from "./testing/fixtures";

describe("errorMessage", () => {
  class Failure {
    get message() {
      return "heredado";
    }
  }
  it.each([
    ["a text", "Sin conexión.", "Sin conexión."],
    ["a command error", { message: "La aplicación no está instalada.", status: null }, "La aplicación no está instalada."],
    ["a number message", { message: 42 }, "42"],
    ["an inherited message", new Failure(), "heredado"],
    ["an Error", new TypeError("Invalid URL"), "Invalid URL"],
    ["null", null, GENERIC_FAILURE],
    ["undefined", undefined, GENERIC_FAILURE],
    ["a number", 7, GENERIC_FAILURE],
    ["an object without message", { status: 500 }, GENERIC_FAILURE],
    ["a message that cannot become a text", { message: { toString: 1 } }, GENERIC_FAILURE],
  ])("%s", (_, value, expected) => {
    expect(errorMessage(value)).toBe(expected);
  });
});

describe("compareVersions", () => {
  it.each([
    ["1.2.3", "1.2.3+build.7", 0],
    ["1.0.0-alpha", "1.0.0", -1],
    ["1.0.0", "1.0.0-alpha", 1],
    ["1.0.0-alpha.1", "1.0.0-alpha.beta", -1],
    ["1.0.0-alpha.10", "1.0.0-alpha.9", 1],
    ["1.0.0-alpha", "1.0.0-alpha.1", -1],
    ["1.0.0-beta.2", "1.0.0-beta.11", -1],
    ["1.0.0-rc.1", "1.0.0-rc.1+other", 0],
    ["1.2", "1.0.0", 0],
    ["v1.2.3", "1.0.0", 0],
    ["1.2.3", "x1.0.0", 0],
    ["1.10.0", "1.9.0", 1],
    ["01.2.3", "1.2.3", 0],
    ["2.0.0", "10.0.0", -1],
    // Beyond 2^53 numbers round; digit strings do not.
    ["9007199254740993.0.0", "9007199254740992.0.0", 1],
    ["1.0.18446744073709551616", "1.0.18446744073709551615", 1],
    ["1.0.0-9007199254740993", "1.0.0-9007199254740992", 1],
    ["1.0.0-alpha", "1.0.0-Alpha", 1],
    // Numeric identifiers equal as numbers do not end the comparison.
    ["1.0.0-01.beta", "1.0.0-1.alpha", 1],
    ["1.0.0-1.alpha", "1.0.0-01.alpha.1", -1],
    ["1.0.0-007", "1.0.0-7", 0],
  ])("%s against %s gives %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });
});

describe("latestRelease and hasUpdate", () => {
  const releases = [release("1.2.0"), release("1.3.0-beta.1", "beta"), release("1.1.0")];
  const desk = app("telar", { releases });

  it("takes the highest stable release for a stable user and the beta one for a beta user", () => {
    const stable = withApps([desk]);
    expect(latestRelease(desk, stable)?.version).toBe("1.2.0");
    const beta = withApps([desk], { settings: { ...stable.settings, channel: "beta" } });
    expect(latestRelease(desk, beta)?.version).toBe("1.3.0-beta.1");
  });

  it("ignores releases without a package for the platform and keeps the first of equal versions", () => {
    const other = app("telar", {
      releases: [release("9.0.0", "stable", ["darwin-aarch64"]), release("2.0.0"), release("2.0.0+second")],
    });
    const chosen = latestRelease(other, withApps([other]));
    expect(chosen?.version).toBe("2.0.0");
    expect(latestRelease(app("vacia"), snapshot())).toBeUndefined();
  });

  it.each([
    ["not installed", desk, [], false],
    ["installed older", desk, [{ appId: "telar", version: "1.1.0" }], true],
    ["installed equal", desk, [{ appId: "telar", version: "1.2.0" }], false],
    ["installed newer", desk, [{ appId: "telar", version: "2.0.0" }], false],
    ["installed without a version", desk, [{ appId: "telar", version: null }], true],
    ["not published", app("telar", { releases, status: "web" }), [{ appId: "telar", version: "1.0.0" }], false],
    ["no fitting release", app("telar"), [{ appId: "telar", version: null }], false],
  ])("%s", (_, application, installations, expected) => {
    expect(hasUpdate(application, withApps([application], { installations }))).toBe(expected);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 MB"],
    [1_500_000, "1,5 MB"],
    [1_450_000, "1,5 MB"],
    [1_440_000, "1,4 MB"],
    [52_400_000, "52,4 MB"],
    [999_960_000, "1000 MB"],
    [999_949_999, "999,9 MB"],
    [1_000_000_000, "1 GB"],
    [1_250_000_000, "1,3 GB"],
    [12_345_000_000, "12,3 GB"],
    [12_345_600_000_000, "12.345,6 GB"],
    [99_960_000_000, "100 GB"],
  ])("%i bytes give %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("iconSource", () => {
  it.each([
    ["/apps/telar.svg", "/apps/telar.svg"],
    ["https://cdn.halvoren.com/telar.png", "https://cdn.halvoren.com/telar.png"],
    ["http://cdn.halvoren.com/telar.png", "/brand/mark.svg"],
    ["apps/telar.svg", "/brand/mark.svg"],
    ["", "/brand/mark.svg"],
    ["javascript:alert(1)", "/brand/mark.svg"],
  ])("%s gives %s", (icon, source) => {
    expect(iconSource(icon)).toBe(source);
  });
});
