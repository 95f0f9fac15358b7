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
      const result = await axe.run(
        { include: [[scope]] },
        { resultTypes: ["violations"], rules: {} },
      );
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
