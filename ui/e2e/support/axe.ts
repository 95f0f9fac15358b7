// The standard accessibility engine, put into the page by the test (not by the page, whose
// policy allows no inline script) and run on the whole document or one dialog.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// A contrast failure that stays because the colours are fixed by the design: text of an
// element matching `selector` in the colour `color` (as the engine reports it, #rrggbb).
export interface FixedColour {
  selector: string;
  color: string;
  why: string;
}

export interface Finding {
  rule: string;
  impact: string;
  target: string;
  html: string;
  summary: string;
}

export interface AxeReport {
  // Serious and critical violations not covered by a fixed colour.
  violations: Finding[];
  // The fixed colours that were met, each with its lowest contrast ratio seen.
  standing: { selector: string; color: string; ratio: number; background: string }[];
}

interface AxeNode {
  target: string[];
  html: string;
  failureSummary?: string;
  any: { id: string; data?: { fgColor?: string; bgColor?: string; contrastRatio?: number } }[];
}

interface AxeResult {
  violations: { id: string; impact: string | null; nodes: (AxeNode & { impact?: string })[] }[];
}

export async function runAxe(page: Page, scope: string, fixed: FixedColour[]): Promise<AxeReport> {
  const loaded = await page.evaluate(() => "axe" in window);
  if (!loaded) {
    // Evaluated through the debugging protocol, which the page's script policy does not govern.
    await page.evaluate(axeSource);
  }
  return page.evaluate(
    async ({ scope, fixed }) => {
      const axe = (window as unknown as { axe: { run(c: unknown, o: unknown): Promise<AxeResult> } })
        .axe;
      const result = await axe.run({ include: [[scope]] }, { resultTypes: ["violations"] });
      const violations: Finding[] = [];
      const standing: AxeReport["standing"] = [];
      for (const violation of result.violations) {
        for (const node of violation.nodes) {
          const impact = node.impact ?? violation.impact ?? "";
          if (impact !== "serious" && impact !== "critical") {
            continue;
          }
          const element = document.querySelector(node.target.join(" "));
          const data = node.any.find((check) => check.data?.fgColor)?.data;
          const allowance =
            violation.id === "color-contrast" && element && data
              ? fixed.find((entry) => element.matches(entry.selector) && entry.color === data.fgColor)
              : undefined;
          if (allowance && data) {
            standing.push({
              selector: allowance.selector,
              color: allowance.color,
              ratio: data.contrastRatio ?? 0,
              background: data.bgColor ?? "",
            });
            continue;
          }
          violations.push({
            rule: violation.id,
            impact,
            target: node.target.join(" "),
            html: node.html.slice(0, 160),
            summary: data
              ? `${data.fgColor} on ${data.bgColor}: ${data.contrastRatio}:1`
              : (node.failureSummary ?? "").slice(0, 240),
          });
        }
      }
      return { violations, standing };
    },
    { scope, fixed },
  );
}

// The engine leaves the catalog cards undecided (their accent glow is a pseudo-element), so
// their texts are measured here: each text's colour against the card's surface under it, with
// the translucent backgrounds between them laid over it, by the same formula and thresholds.
export async function measureCardTexts(page: Page, fixed: FixedColour[]): Promise<AxeReport> {
  return page.evaluate((fixed) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true })!;
    // Any CSS colour as 0-255 channels and an alpha of 0-1.
    const rgba = (colour: string): [number, number, number, number] => {
      context.clearRect(0, 0, 1, 1);
      context.fillStyle = "#000";
      context.fillStyle = colour;
      context.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top: number[], below: number[]) =>
      [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3]));
    const luminance = (c: number[]) => {
      const [r, g, b] = c
        .map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const hex = (c: number[]) =>
      "#" + c.map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
    const violations: Finding[] = [];
    const standing: AxeReport["standing"] = [];
    for (const element of document.querySelectorAll<HTMLElement>(".app-card *")) {
      const text = Array.from(element.childNodes)
        .filter((node) => node.nodeType === Node.TEXT_NODE)
        .map((node) => node.textContent ?? "")
        .join("")
        .trim();
      if (!text || element.closest("button:disabled") || element.getClientRects().length === 0) {
        continue;
      }
      // The backgrounds from the text up to the card, the card's own being opaque.
      const layers: number[][] = [];
      for (let node: HTMLElement | null = element; node; node = node.parentElement) {
        layers.push(rgba(getComputedStyle(node).backgroundColor));
        if (node.classList.contains("app-card")) {
          break;
        }
      }
      const background = layers
        .reverse()
        .reduce((below, layer) => over(layer, below), [255, 255, 255]);
      const style = getComputedStyle(element);
      const foreground = over(rgba(style.color), background);
      const [light, dark] = [luminance(foreground), luminance(background)].sort((a, b) => b - a);
      const ratio = Math.round(((light + 0.05) / (dark + 0.05)) * 100) / 100;
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      if (ratio >= (large ? 3 : 4.5)) {
        continue;
      }
      const color = hex(rgba(style.color).slice(0, 3));
      const allowance = fixed.find(
        (entry) => element.matches(entry.selector) && entry.color === color,
      );
      if (allowance) {
        standing.push({ selector: allowance.selector, color, ratio, background: hex(background) });
      } else {
        violations.push({
          rule: "color-contrast (card)",
          impact: "serious",
          target: `${element.closest(".app-card")!.querySelector("h3")?.textContent} ${element.className || element.localName}`,
          html: element.outerHTML.slice(0, 160),
          summary: `${color} on ${hex(background)}: ${ratio}:1`,
        });
      }
    }
    return { violations, standing };
  }, fixed);
}
