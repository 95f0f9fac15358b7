import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { callCommand } from "../commands";
import { AppCard } from "../components/AppCard";
import { errorMessage } from "../helpers";
import type { Application } from "../types";
import { useAccount } from "../useAccount";
import { useLauncher } from "../useLauncher";
import { useUpdater } from "../useUpdater";
import { AccountView } from "../views/AccountView";
import { AppDetailDialog } from "../views/AppDetailDialog";
import { AppsView } from "../views/AppsView";
import { HomeView } from "../views/HomeView";
import { SettingsView } from "../views/SettingsView";
import { UpdatesView } from "../views/UpdatesView";
import { BootScreen } from "./BootScreen";
import type { ShellView, ViewId } from "./context";
import { ALL_CATEGORIES, deriveLists, type ListFilter } from "./derive";
import { Notices, PageHeading } from "./PageHeading";
import { Sidebar } from "./Sidebar";
import { useDocumentTheme, useWindowTheme } from "./theme";
import { Toast, TOAST_MILLISECONDS, type ToastMessage } from "./Toast";
import { Topbar } from "./Topbar";
import { ViewBoundary } from "./ViewBoundary";

export const APP_UNINSTALLED = "Aplicación desinstalada.";

export function LauncherShell() {
  const [view, setView] = useState<ViewId>("home");
  const [searchText, setSearchText] = useState("");
  const [selectedCategory, setSelectedCategory] = useState(ALL_CATEGORIES);
  const [listFilter, setListFilter] = useState<ListFilter>("all");
  const [detailApp, setDetailApp] = useState<Application | null>(null);
  const [confirmUninstall, setConfirmUninstall] = useState(false);
  const [uninstalling, setUninstalling] = useState(false);
  const [updatingAll, setUpdatingAll] = useState(false);
  const [online, setOnline] = useState(() => navigator.onLine);
  const [toast, setToast] = useState<ToastMessage | null>(null);

  // Keeps its identity for the page's life, so the hooks' start-up effects run once.
  const notify = useCallback((message: string, error = false) => {
    setToast({ message, error, id: Date.now() });
  }, []);

  const launcher = useLauncher(notify);
  const { snapshot, failure, refreshing, tasks } = launcher;
  const lists = deriveLists(snapshot, tasks, { searchText, selectedCategory, listFilter });
  const { settings: saveSettings } = launcher;
  const companyId = snapshot?.settings.companyId ?? null;
  const selectCompany = useCallback(
    (id: number | null) => saveSettings({ companyId: id }),
    [saveSettings],
  );
  const account = useAccount(companyId, selectCompany);
  const signedInUser = account.profile?.user ?? null;
  const updater = useUpdater(snapshot, notify);

  useDocumentTheme(snapshot?.settings.theme);
  useWindowTheme(snapshot?.settings.theme, notify);

  // A new notification restarts the timer, so the newest one always stays its full time.
  useEffect(() => {
    if (!toast) {
      return;
    }
    const timer = window.setTimeout(() => setToast(null), TOAST_MILLISECONDS);
    return () => window.clearTimeout(timer);
  }, [toast]);

  useEffect(() => {
    const update = () => setOnline(navigator.onLine);
    window.addEventListener("online", update);
    window.addEventListener("offline", update);
    return () => {
      window.removeEventListener("online", update);
      window.removeEventListener("offline", update);
    };
  }, []);

  const focusTimer = useRef<number | undefined>(undefined);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key === "k") {
        event.preventDefault();
        setView("apps");
        window.clearTimeout(focusTimer.current);
        focusTimer.current = window.setTimeout(() => document.getElementById("app-search")?.focus(), 30);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      window.clearTimeout(focusTimer.current);
    };
  }, []);

  const navigate = useCallback((next: ViewId) => {
    setView(next);
    setSearchText("");
    setSelectedCategory(ALL_CATEGORIES);
    setListFilter("all");
  }, []);

  const updateAll = async () => {
    setUpdatingAll(true);
    try {
      for (const app of lists.appsWithUpdates) {
        await launcher.install(app.id);
      }
    } finally {
      setUpdatingAll(false);
    }
  };

  const uninstallSelected = async () => {
    if (!detailApp) {
      return;
    }
    setUninstalling(true);
    try {
      await callCommand("uninstall_app", { appId: detailApp.id });
      await launcher.load();
      setDetailApp(null);
      notify(APP_UNINSTALLED);
    } catch (error) {
      notify(errorMessage(error), true);
    } finally {
      setUninstalling(false);
      setConfirmUninstall(false);
    }
  };

  const retry = () => {
    launcher.load().catch((error: unknown) => notify(errorMessage(error), true));
  };

  const toastView = toast && <Toast key={toast.id} toast={toast} onClose={() => setToast(null)} />;

  if (!snapshot) {
    return (
      <>
        <BootScreen failure={failure} onRetry={retry} />
        {toastView}
      </>
    );
  }

  const renderAppCard = (app: Application): ReactNode => (
    <AppCard
      key={app.id}
      app={app}
      snapshot={snapshot}
      task={Object.hasOwn(tasks, app.id) ? tasks[app.id] : undefined}
      onInstall={() => void launcher.install(app.id)}
      onOpen={() => void launcher.open(app.id)}
      onWeb={() => {
        if (app.webUrl) {
          void launcher.openLink(app.webUrl);
        }
      }}
      onDetails={() => {
        setDetailApp(app);
        setConfirmUninstall(false);
      }}
      onError={(error) => notify(errorMessage(error), true)}
    />
  );

  const shared: ShellView = {
    ...lists,
    snapshot,
    launcher,
    notify,
    searchText,
    setSearchText,
    selectedCategory,
    setSelectedCategory,
    listFilter,
    setListFilter,
    navigate,
    renderAppCard,
    updateAll,
    updatingAll,
    signedInUser,
    updaterMessage: updater.message,
  };

  return (
    <>
      <div className="shell">
        <Sidebar
          view={view}
          navigate={navigate}
          updateCount={lists.appsWithUpdates.length}
          signedIn={signedInUser !== null}
          online={online}
          version={snapshot.version}
          openLink={(url) => void launcher.openLink(url)}
        />
        <div className="workspace">
          <Topbar
            view={view}
            platform={snapshot.platform}
            hasUpdates={lists.appsWithUpdates.length > 0}
            userName={signedInUser ? (signedInUser.name ?? "") : null}
            navigate={navigate}
          />
          <main className="main-content" key={view}>
            <PageHeading
              view={view}
              snapshot={snapshot}
              refreshing={refreshing}
              onRefresh={() => void launcher.refresh()}
            />
            <Notices online={online} failure={failure} snapshot={snapshot} />
            <ViewBoundary>
              {view === "home" && <HomeView {...shared} />}
              {view === "apps" && <AppsView {...shared} />}
              {view === "updates" && <UpdatesView {...shared} />}
              {view === "account" && (
                <AccountView
                  account={account}
                  companyId={companyId}
                  select={selectCompany}
                  openLink={launcher.openLink}
                  notify={notify}
                />
              )}
              {view === "settings" && (
                <SettingsView
                  snapshot={snapshot}
                  onChange={launcher.settings}
                  updater={updater}
                  openLink={launcher.openLink}
                  notify={notify}
                />
              )}
            </ViewBoundary>
            <footer className="main-footer">
              <span>Tu trabajo. Tu ritmo. Tu Halvoren.</span>
              <span>HECHO PARA CONECTAR.</span>
            </footer>
          </main>
        </div>
        {detailApp && (
          <AppDetailDialog
            app={detailApp}
            snapshot={snapshot}
            activeTasks={lists.activeTasks}
            confirmUninstall={confirmUninstall}
            setConfirmUninstall={setConfirmUninstall}
            uninstalling={uninstalling}
            uninstallSelected={() => void uninstallSelected()}
            openLink={(url) => void launcher.openLink(url)}
            onClose={() => {
              if (!uninstalling) {
                setDetailApp(null);
              }
            }}
          />
        )}
        {toastView}
      </div>
    </>
  );
}
