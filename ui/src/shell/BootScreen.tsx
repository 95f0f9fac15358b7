import { LoaderCircle } from "lucide-react";

export function BootScreen({ failure, onRetry }: { failure: string; onRetry: () => void }) {
  return (
    <div className="boot">
      <img src="/brand/icon.svg" alt="Halvoren" />
      <h1>Tu Suite está a punto.</h1>
      {failure !== "" ? (
        <>
          <p role="alert">{failure}</p>
          <button type="button" className="button primary" onClick={onRetry}>
            Reintentar
          </button>
        </>
      ) : (
        <LoaderCircle size={24} className="spin" role="img" aria-label="Cargando" />
      )}
    </div>
  );
}
