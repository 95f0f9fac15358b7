import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

// product.json is the one home of the product's configuration and the built-in catalog the one
// home of the catalog rows; the native build reads both too. A build outside the source tree
// names them through HALVOREN_PRODUCT_FILE and HALVOREN_BUILTIN_CATALOG_FILE.
const productFile =
  process.env.HALVOREN_PRODUCT_FILE ?? fileURLToPath(new URL("../product.json", import.meta.url));
const catalogFile =
  process.env.HALVOREN_BUILTIN_CATALOG_FILE ??
  fileURLToPath(new URL("../src/catalog/builtin_catalog.json", import.meta.url));

const product = JSON.parse(readFileSync(productFile, "utf8")) as {
  productName: string;
  version: string;
  identifier: string;
  apiBase: string;
  catalogBase: string;
  serviceDomain: string;
  siteOrigin: string;
  page: {
    heroAppIds: string[];
    featuredAppIds: string[];
    lastAppIds: string[];
    rasterIconAppIds: string[];
  };
};
const builtinCatalog: unknown = JSON.parse(readFileSync(catalogFile, "utf8"));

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
    __PRODUCT__: JSON.stringify({
      name: product.productName,
      version: product.version,
      identifier: product.identifier,
      apiBase: product.apiBase,
      catalogBase: product.catalogBase,
      serviceDomain: product.serviceDomain,
      siteOrigin: product.siteOrigin,
      ...product.page,
    }),
    __BUILTIN_CATALOG__: JSON.stringify(builtinCatalog),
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
