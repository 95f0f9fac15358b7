import { Settings2, UserRound } from "lucide-react";
import { EmptyState } from "../components/EmptyState";

// The account and settings views arrive with a later version of the page; until then these say
// only what is true.
export function AccountPending() {
  return (
    <EmptyState icon={<UserRound size={28} />} title="El inicio de sesión aún no está disponible.">
      Esta versión del Launcher todavía no permite iniciar sesión. Tus aplicaciones y el catálogo
      funcionan sin cuenta.
    </EmptyState>
  );
}

export function SettingsPending() {
  return (
    <EmptyState icon={<Settings2 size={28} />} title="Las preferencias aún no se pueden cambiar aquí.">
      Esta versión del Launcher todavía no muestra sus ajustes. Se aplican los que ya tienes
      guardados.
    </EmptyState>
  );
}
