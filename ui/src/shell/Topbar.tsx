import { Bell, ChevronRight, Monitor, UserRound } from "lucide-react";
import type { ViewId } from "./context";
import { NAV_ITEMS } from "./Sidebar";

export function platformLabel(platform: string): string {
  if (platform === "browser") {
    return "Vista web";
  }
  if (platform.startsWith("windows")) {
    return "Windows";
  }
  return platform.startsWith("darwin") ? "macOS" : "Linux";
}

// The first letters of the name's first two words, upper-cased.
export function initials(name: string): string {
  return name
    .split(" ")
    .filter((word) => word !== "")
    .slice(0, 2)
    .map((word) => word[0].toUpperCase())
    .join("");
}

export function Topbar({
  view,
  platform,
  hasUpdates,
  userName,
  navigate,
}: {
  view: ViewId;
  platform: string;
  hasUpdates: boolean;
  userName: string | null;
  navigate: (view: ViewId) => void;
}) {
  const label = NAV_ITEMS.find((item) => item.id === view)?.label;
  const userLabel = userName !== null ? userName.split(" ")[0] : "Iniciar sesión";
  return (
    <header className="topbar">
      <div className="breadcrumb">
        <span>Launcher</span>
        <ChevronRight size={15} />
        <b>{label}</b>
      </div>
      <div className="topbar-actions">
        <span className="platform-label">
          <Monitor size={16} />
          {platformLabel(platform)}
        </span>
        <button
          type="button"
          className="icon-button"
          aria-label="Ver actualizaciones"
          onClick={() => navigate("updates")}
        >
          <Bell size={18} />
          {hasUpdates && <span className="notification-dot" />}
        </button>
        <span className="topbar-divider" />
        <button
          type="button"
          className="user-button"
          // Named by its text; only an empty label needs a name of its own.
          aria-label={userLabel ? undefined : "Mi cuenta"}
          onClick={() => navigate("account")}
        >
          <span className="avatar" aria-hidden="true">{userName ? initials(userName) : <UserRound size={17} />}</span>
          <span>{userLabel}</span>
        </button>
      </div>
    </header>
  );
}
