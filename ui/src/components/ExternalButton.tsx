import { ArrowUpRight } from "lucide-react";
import type { ReactNode } from "react";

export function ExternalButton({
  children,
  onClick,
  primary = false,
}: {
  children: ReactNode;
  onClick: () => void;
  primary?: boolean;
}) {
  return (
    <button type="button" className={primary ? "button primary" : "button"} onClick={onClick}>
      {children}
      <ArrowUpRight size={16} />
    </button>
  );
}
