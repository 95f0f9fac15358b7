// Product values that Vite takes from product.json.
declare const __PRODUCT_NAME__: string;
declare const __PRODUCT_VERSION__: string;
declare const __PRODUCT_IDENTIFIER__: string;
