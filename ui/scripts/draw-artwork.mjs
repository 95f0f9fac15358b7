// Draws the brand images, the catalog icons and the product's window icon from simple shapes,
// as SVG and as PNG (a small rasteriser, so no image tool is needed). Run it after changing a
// shape or the built-in catalog; its output is committed.
//   node scripts/draw-artwork.mjs
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "..");
const root = join(ui, "..");
const BRAND_BLUE = "#0750b7";

// Shapes live in a 100 x 100 box: rect {x, y, w, h, r}, circle {cx, cy, r}, ring {cx, cy, r, w},
// polygon {points: [[x, y], ...]}; each has a fill colour "#rrggbb" and an optional opacity.

const mark = (fill) => [
  { kind: "rect", x: 22, y: 20, w: 15, h: 60, r: 4, fill },
  { kind: "rect", x: 63, y: 20, w: 15, h: 60, r: 4, fill },
  { kind: "polygon", points: [[37, 52], [63, 38], [63, 53], [37, 67]], fill },
  { kind: "circle", cx: 70.5, cy: 11, r: 5.5, fill },
];

const tile = (fill) => ({ kind: "rect", x: 0, y: 0, w: 100, h: 100, r: 22, fill });

// One glyph per application, so no two icons of the catalog look alike.
const glyphs = {
  ring: (c) => [{ kind: "ring", cx: 50, cy: 50, r: 26, w: 10, fill: c }],
  triangle: (c) => [{ kind: "polygon", points: [[50, 22], [79, 74], [21, 74]], fill: c }],
  diamond: (c) => [{ kind: "polygon", points: [[50, 20], [80, 50], [50, 80], [20, 50]], fill: c }],
  lines: (c) => [
    { kind: "rect", x: 24, y: 26, w: 52, h: 10, r: 5, fill: c },
    { kind: "rect", x: 24, y: 45, w: 40, h: 10, r: 5, fill: c },
    { kind: "rect", x: 24, y: 64, w: 28, h: 10, r: 5, fill: c },
  ],
  pair: (c) => [
    { kind: "circle", cx: 40, cy: 50, r: 20, fill: c, opacity: 0.75 },
    { kind: "circle", cx: 60, cy: 50, r: 20, fill: c, opacity: 0.75 },
  ],
  frame: (c) => [
    { kind: "rect", x: 24, y: 24, w: 52, h: 52, r: 10, fill: c },
    { kind: "rect", x: 36, y: 36, w: 28, h: 28, r: 4, fill: "#000000", opacity: 0.22 },
  ],
  bars: (c) => [
    { kind: "rect", x: 24, y: 52, w: 12, h: 24, r: 3, fill: c },
    { kind: "rect", x: 44, y: 38, w: 12, h: 38, r: 3, fill: c },
    { kind: "rect", x: 64, y: 24, w: 12, h: 52, r: 3, fill: c },
  ],
  lens: (c) => [
    { kind: "circle", cx: 44, cy: 44, r: 18, fill: c },
    { kind: "polygon", points: [[55, 60], [61, 54], [78, 71], [72, 77]], fill: c },
  ],
  // Two drawers with their pulls.
  drawers: (c) => [
    { kind: "rect", x: 24, y: 22, w: 52, h: 25, r: 5, fill: c },
    { kind: "rect", x: 24, y: 53, w: 52, h: 25, r: 5, fill: c },
    { kind: "rect", x: 41, y: 31, w: 18, h: 7, r: 3.5, fill: "#000000", opacity: 0.28 },
    { kind: "rect", x: 41, y: 62, w: 18, h: 7, r: 3.5, fill: "#000000", opacity: 0.28 },
  ],
  // A spyglass on a leg, looking up to the right.
  spyglass: (c) => [
    { kind: "polygon", points: [[18, 60], [62, 26], [74, 42], [28, 74]], fill: c },
    { kind: "circle", cx: 70, cy: 33, r: 13, fill: c },
    { kind: "polygon", points: [[42, 60], [52, 58], [62, 84], [52, 86]], fill: c },
  ],
  // Four tiles: the applications of one platform.
  tiles: (c) => [
    { kind: "rect", x: 24, y: 24, w: 23, h: 23, r: 6, fill: c },
    { kind: "rect", x: 53, y: 24, w: 23, h: 23, r: 6, fill: c },
    { kind: "rect", x: 24, y: 53, w: 23, h: 23, r: 6, fill: c },
    { kind: "rect", x: 53, y: 53, w: 23, h: 23, r: 6, fill: c, opacity: 0.6 },
  ],
};

const GLYPH_OF_APP = {
  telar: "ring",
  corrillo: "triangle",
  talonario: "diamond",
  clientela: "lines",
  cuadrante: "pair",
  pregon: "frame",
  arqueo: "bars",
  mostrador: "lens",
  archivero: "drawers",
  catalejo: "spyglass",
  ostrana: "tiles",
};

// --- SVG ---

function svgShape(s) {
  const paint = `fill="${s.fill}"${s.opacity !== undefined ? ` fill-opacity="${s.opacity}"` : ""}`;
  switch (s.kind) {
    case "rect":
      return `<rect x="${s.x}" y="${s.y}" width="${s.w}" height="${s.h}" rx="${s.r}" ${paint}/>`;
    case "circle":
      return `<circle cx="${s.cx}" cy="${s.cy}" r="${s.r}" ${paint}/>`;
    case "ring":
      return `<circle cx="${s.cx}" cy="${s.cy}" r="${s.r - s.w / 2}" fill="none" stroke="${s.fill}" stroke-width="${s.w}"${s.opacity !== undefined ? ` stroke-opacity="${s.opacity}"` : ""}/>`;
    case "polygon":
      return `<polygon points="${s.points.map((p) => p.join(",")).join(" ")}" ${paint}/>`;
  }
  throw new Error(`unknown shape ${s.kind}`);
}

function svg(shapes) {
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">${shapes.map(svgShape).join("")}</svg>\n`;
}

// --- raster ---

function inside(s, x, y) {
  switch (s.kind) {
    case "rect": {
      if (x < s.x || y < s.y || x > s.x + s.w || y > s.y + s.h) return false;
      const dx = Math.max(s.x + s.r - x, 0, x - (s.x + s.w - s.r));
      const dy = Math.max(s.y + s.r - y, 0, y - (s.y + s.h - s.r));
      return dx * dx + dy * dy <= s.r * s.r;
    }
    case "circle":
      return (x - s.cx) ** 2 + (y - s.cy) ** 2 <= s.r * s.r;
    case "ring": {
      const d = Math.hypot(x - s.cx, y - s.cy);
      return d <= s.r && d >= s.r - s.w;
    }
    case "polygon": {
      let hit = false;
      const p = s.points;
      for (let i = 0, j = p.length - 1; i < p.length; j = i++) {
        if (p[i][1] > y !== p[j][1] > y &&
            x < ((p[j][0] - p[i][0]) * (y - p[i][1])) / (p[j][1] - p[i][1]) + p[i][0]) {
          hit = !hit;
        }
      }
      return hit;
    }
  }
  throw new Error(`unknown shape ${s.kind}`);
}

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);

// Renders shapes over `background` (a function of (u, v) in 0..1 giving [r, g, b, a]) with
// n x n samples per pixel; returns premultiplied-free RGBA bytes.
function raster(width, height, shapes, { samples = 4, background = () => [0, 0, 0, 0] } = {}) {
  const pixels = new Uint8Array(width * height * 4);
  const paints = shapes.map((s) => ({ s, c: rgb(s.fill), a: s.opacity ?? 1 }));
  for (let py = 0; py < height; py++) {
    for (let px = 0; px < width; px++) {
      let sr = 0, sg = 0, sb = 0, sa = 0;
      for (let j = 0; j < samples; j++) {
        for (let i = 0; i < samples; i++) {
          const u = (px + (i + 0.5) / samples) / width;
          const v = (py + (j + 0.5) / samples) / height;
          let [r, g, b, a] = background(u, v);
          for (const { s, c, a: ca } of paints) {
            if (inside(s, u * 100, v * 100)) {
              const out = ca + a * (1 - ca);
              if (out > 0) {
                r = (c[0] * ca + r * a * (1 - ca)) / out;
                g = (c[1] * ca + g * a * (1 - ca)) / out;
                b = (c[2] * ca + b * a * (1 - ca)) / out;
              }
              a = out;
            }
          }
          sr += r * a; sg += g * a; sb += b * a; sa += a;
        }
      }
      const o = (py * width + px) * 4;
      const n = samples * samples;
      pixels[o + 3] = Math.round((sa / n) * 255);
      if (sa > 0) {
        pixels[o] = Math.round((sr / sa) * 255);
        pixels[o + 1] = Math.round((sg / sa) * 255);
        pixels[o + 2] = Math.round((sb / sa) * 255);
      }
    }
  }
  return pixels;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

function png(width, height, pixels) {
  const stride = width * 4;
  const filtered = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) {
    filtered[y * (stride + 1)] = 2; // "Up": smooth gradients become runs of zeros
    for (let x = 0; x < stride; x++) {
      const above = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      filtered[y * (stride + 1) + 1 + x] = (pixels[y * stride + x] - above) & 0xff;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(filtered, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function write(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
  console.log(path.slice(root.length + 1));
}

// --- the files ---

const icon = [tile(BRAND_BLUE), ...mark("#ffffff")];
write(join(ui, "public/brand/icon.svg"), svg(icon));
write(join(ui, "public/brand/mark.svg"), svg(mark(BRAND_BLUE)));
write(join(ui, "public/brand/mark-transparent.png"), png(512, 512, raster(512, 512, mark(BRAND_BLUE))));
write(join(root, "app/icons/halvoren-launcher.png"), png(256, 256, raster(256, 256, icon)));

const top = rgb("#10131b");
const bottom = rgb("#0b2d66");
const backdrop = [
  { kind: "circle", cx: 82, cy: 18, r: 34, fill: "#3c83fa", opacity: 0.12 },
  { kind: "circle", cx: 12, cy: 92, r: 26, fill: "#6a9cff", opacity: 0.08 },
  { kind: "ring", cx: 82, cy: 18, r: 46, w: 1.2, fill: "#6a9cff", opacity: 0.18 },
];
write(join(ui, "public/brand/background.png"), png(1280, 800, raster(1280, 800, backdrop, {
  samples: 2,
  background: (_u, v) => [...top.map((t, i) => t + (bottom[i] - t) * v), 1],
})));

const catalog = JSON.parse(readFileSync(join(root, "src/catalog/builtin_catalog.json"), "utf8"));
const product = JSON.parse(readFileSync(join(root, "product.json"), "utf8"));
const rasterIds = new Set(product.page.rasterIconAppIds);
// Every application needs a glyph of its own: a new one in the catalog must be given one here.
const used = new Map();
for (const app of catalog.apps) {
  const name = GLYPH_OF_APP[app.id];
  if (!Object.hasOwn(glyphs, name ?? "")) {
    throw new Error(`no glyph for the application ${app.id}: add one to GLYPH_OF_APP`);
  }
  if (used.has(name)) {
    throw new Error(`${app.id} and ${used.get(name)} would share the glyph ${name}`);
  }
  used.set(name, app.id);
}

// Vector icons are the bare glyph in the application's colour (the dark theme recolours them);
// the raster ones are finished tiles, shown as they are in both themes.
catalog.apps.forEach((app) => {
  const glyph = glyphs[GLYPH_OF_APP[app.id]];
  if (app.icon.endsWith(".svg")) {
    write(join(ui, "public", app.icon), svg(glyph(app.accent)));
  }
  if (rasterIds.has(app.id) || app.icon.endsWith(".png")) {
    const tileShapes = [tile(app.accent), ...glyph("#ffffff")];
    write(join(ui, "public/apps", `${app.id}.png`), png(128, 128, raster(128, 128, tileShapes)));
  }
});
