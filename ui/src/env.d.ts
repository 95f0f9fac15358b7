// Values that Vite takes from product.json and the built-in catalog at build time.
declare const __PRODUCT__: {
  name: string;
  version: string;
  identifier: string;
  apiBase: string;
  catalogBase: string;
  serviceDomain: string;
  siteOrigin: string;
  heroAppIds: string[];
  featuredAppIds: string[];
  lastAppIds: string[];
  rasterIconAppIds: string[];
};
declare const __BUILTIN_CATALOG__: unknown;
