import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

// product.json is the one home of the product's configuration; the native build reads it too.
// A build outside the source tree names it through HALVOREN_PRODUCT_FILE.
const productFile =
  process.env.HALVOREN_PRODUCT_FILE ?? fileURLToPath(new URL("../product.json", import.meta.url));
const product = JSON.parse(readFileSync(productFile, "utf8")) as {
  productName: string;
  version: string;
  identifier: string;
};

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Puts the product name into the entry page's title.
function productHtml(): Plugin {
  return {
    name: "halvoren-product-html",
    transformIndexHtml: (html) => html.replaceAll("%PRODUCT_NAME%", escapeHtml(product.productName)),
  };
}

export default defineConfig({
  plugins: [react(), productHtml()],
  define: {
    __PRODUCT_NAME__: JSON.stringify(product.productName),
    __PRODUCT_VERSION__: JSON.stringify(product.version),
    __PRODUCT_IDENTIFIER__: JSON.stringify(product.identifier),
  },
  build: {
    target: "es2022",
    assetsDir: "assets",
    sourcemap: false,
    // Everything is a file under /assets/: the content policy refuses inline scripts, and the
    // table of embedded files serves each path by exact match.
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
});
