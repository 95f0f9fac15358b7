// Debian's chromium through playwright-core, shut off from everything but the page server: no
// background traffic, a fresh profile per launch, and every request outside the server refused.
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect, inject } from "vitest";

const LAUNCH_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.HALVOREN_CHROMIUM ?? "/usr/bin/chromium",
    args: LAUNCH_ARGS,
  });
}

// Runs in the page before its own scripts: content policy violations reach the test at once.
function watchPolicyViolations() {
  document.addEventListener(
    "securitypolicyviolation",
    (event) => {
      const report = (window as unknown as { __reportViolation?: (text: string) => void })
        .__reportViolation;
      report?.(`${event.effectiveDirective} blocked ${event.blockedURI || "(inline)"}`);
    },
    true,
  );
}

export interface OpenPage {
  context: BrowserContext;
  page: Page;
  // Console errors, uncaught exceptions, policy violations, refused and failed requests.
  problems: string[];
  // Paths the page asked for that the build does not have.
  missingFiles: string[];
}

export interface OpenOptions {
  width?: number;
  height?: number;
  colorScheme?: "light" | "dark";
  // Scripts to run before the page's own, such as a fake host.
  beforePage?: (page: Page) => Promise<void>;
}

export async function openPage(browser: Browser, options: OpenOptions = {}): Promise<OpenPage> {
  const origin = inject("pageOrigin");
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1320, height: options.height ?? 870 },
    colorScheme: options.colorScheme ?? "dark",
    reducedMotion: "reduce",
    locale: "es-ES",
    serviceWorkers: "block",
  });
  const problems: string[] = [];
  const missingFiles: string[] = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + "/") || url.startsWith("data:")) {
      return route.continue();
    }
    problems.push(`request outside the page server: ${url}`);
    return route.abort("blockedbyclient");
  });
  // Long enough for a loaded machine, short enough that a missing element fails soon.
  context.setDefaultTimeout(30_000);
  const page = await context.newPage();
  await page.exposeFunction("__reportViolation", (text: string) => {
    problems.push(`policy violation: ${text}`);
  });
  await page.addInitScript(watchPolicyViolations);
  page.on("console", (message) => {
    if (message.type() === "error") {
      problems.push(`console error: ${message.text()}`);
    }
  });
  page.on("pageerror", (error) => problems.push(`uncaught: ${error.message}`));
  page.on("requestfailed", (request) => {
    // Aborted: the page dropped the request itself (a navigation, a replaced picture).
    const failure = request.failure()?.errorText ?? "";
    if (!/ERR_BLOCKED_BY_CLIENT|ERR_ABORTED/.test(failure)) {
      problems.push(`request failed: ${request.url()} ${failure}`);
    }
  });
  // Like the shell, the server answers a missing file with the entry page: a picture, font,
  // script or style sheet that comes back as HTML names a file the build does not have.
  page.on("response", (response) => {
    const kind = response.request().resourceType();
    const type = response.headers()["content-type"] ?? "";
    const path = new URL(response.url()).pathname;
    if (kind !== "document" && type.startsWith("text/html") && !missingFiles.includes(path)) {
      missingFiles.push(path);
    }
  });
  await options.beforePage?.(page);
  await page.goto(origin + "/");
  return { context, page, problems, missingFiles };
}

// Every scenario ends here: a page that logged an error or broke its policy fails.
export async function closePage(open: OpenPage | undefined): Promise<void> {
  if (!open) {
    return;
  }
  const problems = [...new Set(open.problems)];
  await open.context.close();
  expect(problems, "console errors, policy violations and refused requests").toEqual([]);
}

// One browser for the test file and one page at a time, closed after each test: returns the
// function that opens that page.
export function pagePerTest(): (options?: OpenOptions) => Promise<OpenPage> {
  let browser: Browser | undefined;
  let current: OpenPage | undefined;
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    const open = current;
    current = undefined;
    await closePage(open);
  });
  return async (options) => {
    current = await openPage(browser!, options);
    return current;
  };
}
