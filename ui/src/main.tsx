import { createRoot } from "react-dom/client";
import { LauncherShell } from "./shell/LauncherShell";
import "./styles.css";

createRoot(document.getElementById("root")!).render(
  <>
    <LauncherShell />
  </>,
);
