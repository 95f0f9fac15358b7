import type { Catalog } from "./types";

// The product's build configuration, read once from product.json and the built-in catalog.
export const PRODUCT = __PRODUCT__;
export const PAGE_VERSION = PRODUCT.version;
export const SITE_ORIGIN = PRODUCT.siteOrigin;
export const HERO_APP_IDS: readonly string[] = PRODUCT.heroAppIds;
export const FEATURED_APP_IDS: readonly string[] = PRODUCT.featuredAppIds;
export const LAST_APP_IDS: readonly string[] = PRODUCT.lastAppIds;
export const RASTER_ICON_APP_IDS: readonly string[] = PRODUCT.rasterIconAppIds;

// The catalog the browser preview shows: the built-in catalog's rows.
export const previewCatalog = __BUILTIN_CATALOG__ as Catalog;
