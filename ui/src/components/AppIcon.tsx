import { useState, type CSSProperties } from "react";
import { BRAND_MARK, iconSource } from "../helpers";
import { RASTER_ICON_APP_IDS } from "../product";
import type { Application } from "../types";

export function AppIcon({ app, large = false }: { app: Application; large?: boolean }) {
  const raster = RASTER_ICON_APP_IDS.includes(app.id);
  const [failed, setFailed] = useState(false);
  const source = failed ? BRAND_MARK : raster ? `/apps/${app.id}.png` : iconSource(app.icon);
  const classes = ["app-icon", large && "large", raster && "definitive-icon"].filter(Boolean);
  return (
    <span className={classes.join(" ")} style={{ "--app-color": app.accent } as CSSProperties}>
      {/* A broken picture falls back once to the brand mark; a broken mark is left as it is. */}
      <img src={source} alt="" onError={() => setFailed(true)} />
    </span>
  );
}
