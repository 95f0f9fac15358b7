import { createRoot } from "react-dom/client";
import { SecondFactorDialog } from "./secondFactor";
import { LauncherShell } from "./shell/LauncherShell";
import "./styles.css";

createRoot(document.getElementById("root")!).render(
  <>
    <LauncherShell />
    <SecondFactorDialog />
  </>,
);
