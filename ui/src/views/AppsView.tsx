import { Search, ShieldCheck, X } from "lucide-react";
import { EmptyState } from "../components/EmptyState";
import { ALL_CATEGORIES, type ListFilter } from "../shell/derive";
import type { ShellView } from "../shell/context";

const FILTERS: { id: ListFilter; label: string }[] = [
  { id: "all", label: "Todas" },
  { id: "installed", label: "Instaladas" },
  { id: "desktop", label: "Escritorio" },
];

const EMPTY_TEXTS: Record<ListFilter, { title: string; text: string }> = {
  installed: {
    title: "Tu escritorio está listo para empezar.",
    text: "Tus instalaciones aparecerán aquí. Ya puedes explorar la Suite y abrir sus aplicaciones web.",
  },
  desktop: {
    title: "Los instaladores están en camino.",
    text: "Aquí aparecerán las publicaciones firmadas compatibles con tu equipo. Mientras tanto puedes usar las versiones web.",
  },
  all: {
    title: "No encontramos esa aplicación.",
    text: "Prueba otro nombre o cambia los filtros.",
  },
};

export function AppsView(props: ShellView) {
  const { searchText, setSearchText, selectedCategory, setSelectedCategory } = props;
  const { listFilter, setListFilter, categories, visibleApps, snapshot, renderAppCard } = props;
  const empty = EMPTY_TEXTS[listFilter];
  const showAll = () => {
    setListFilter("all");
    setSelectedCategory(ALL_CATEGORIES);
    setSearchText("");
  };

  return (
    <>
      <div className="catalog-toolbar">
        <label className="search-field">
          <Search size={18} />
          <input
            id="app-search"
            type="text"
            value={searchText}
            placeholder="Encuentra tu próxima herramienta…"
            aria-label="Buscar aplicaciones"
            autoComplete="off"
            spellCheck={false}
            onChange={(event) => setSearchText(event.target.value)}
          />
          <kbd>Ctrl K</kbd>
          {searchText !== "" && (
            <button
              type="button"
              className="icon-button"
              aria-label="Borrar búsqueda"
              onClick={() => setSearchText("")}
            >
              <X size={15} />
            </button>
          )}
        </label>
        <div className="segmented" role="group" aria-label="Filtrar aplicaciones">
          {FILTERS.map((filter) => (
            <button
              type="button"
              key={filter.id}
              className={listFilter === filter.id ? "selected" : undefined}
              aria-pressed={listFilter === filter.id}
              onClick={() => setListFilter(filter.id)}
            >
              {filter.label}
            </button>
          ))}
        </div>
      </div>

      <div className="category-row">
        {categories.map((category) => (
          <button
            type="button"
            key={category}
            className={category === selectedCategory ? "selected" : undefined}
            aria-pressed={category === selectedCategory}
            onClick={() => setSelectedCategory(category)}
          >
            {category}
          </button>
        ))}
        <span>{visibleApps.length} aplicaciones</span>
      </div>

      {visibleApps.length > 0 ? (
        <div className="app-grid catalog-grid">{visibleApps.map(renderAppCard)}</div>
      ) : (
        <EmptyState
          icon={<Search size={28} />}
          title={empty.title}
          action={
            <button type="button" className="button" onClick={showAll}>
              Ver toda la Suite
            </button>
          }
        >
          {empty.text}
        </EmptyState>
      )}

      {!snapshot.catalogTrusted && (
        <p className="catalog-caption">
          <ShieldCheck size={16} />
          Directorio oficial incluido. Las descargas se mostrarán cuando se publique el catálogo
          firmado de escritorio.
        </p>
      )}
    </>
  );
}
