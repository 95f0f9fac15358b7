import { Settings2 } from "lucide-react";
import { EmptyState } from "../components/EmptyState";

// The settings view arrives with a later version of the page; until then these say
// only what is true.
export function SettingsPending() {
  return (
    <EmptyState icon={<Settings2 size={28} />} title="Las preferencias aún no se pueden cambiar aquí.">
      Esta versión del Launcher todavía no muestra sus ajustes. Se aplican los que ya tienes
      guardados.
    </EmptyState>
  );
}
