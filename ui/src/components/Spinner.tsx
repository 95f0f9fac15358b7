import { LoaderCircle } from "lucide-react";

export function Spinner() {
  return <LoaderCircle size={17} className="spin" role="img" aria-label="Cargando" />;
}
