import {
  ArrowRight,
  Building2,
  Check,
  CreditCard,
  Fingerprint,
  LockKeyhole,
  LogOut,
  Mail,
  RefreshCw,
  ShieldCheck,
  Sparkles,
  UserRound,
} from "lucide-react";
import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import {
  billingStateLabel,
  creditsText,
  loginErrorMessage,
  MAX_EMAIL_LENGTH,
  MAX_PASSWORD_LENGTH,
  planLink,
  planName,
  readCaptcha,
  readLoginAnswer,
  type Captcha,
} from "../account";
import { callCommand } from "../commands";
import { ExternalButton } from "../components/ExternalButton";
import { Spinner } from "../components/Spinner";
import { errorMessage } from "../helpers";
import { inHost } from "../host";
import { SITE_ORIGIN } from "../product";
import { loginWithSecondFactor } from "../secondFactor";
import { initials } from "../shell/Topbar";
import type { Account, SelectCompany } from "../useAccount";
import type { Notify } from "../useLauncher";

export interface AccountViewProps {
  account: Account;
  companyId: number | null;
  select: SelectCompany;
  openLink: (url: string) => Promise<void>;
  notify: Notify;
}

export function AccountView(props: AccountViewProps) {
  const { refreshDetails } = props.account;
  useEffect(() => {
    void refreshDetails();
  }, [refreshDetails]);
  return props.account.profile?.user ? <AccountContent {...props} /> : <AccountEntry {...props} />;
}

// A required field of the login form with its pictogram inside.
function IconField({
  label,
  icon,
  onChange,
  ...input
}: {
  label: string;
  icon: ReactNode;
  type: string;
  autoComplete: string;
  placeholder: string;
  maxLength: number;
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <label>
      {label}
      <span className="input-icon">
        {icon}
        <input {...input} required onChange={(event) => onChange(event.target.value)} />
      </span>
    </label>
  );
}

function AccountEntry({ account, openLink }: AccountViewProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(true);
  const [captcha, setCaptcha] = useState<Captcha | undefined>(undefined);
  const [captchaAnswer, setCaptchaAnswer] = useState("");
  const [formError, setFormError] = useState("");
  const [submitting, setSubmitting] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setSubmitting(true);
    setFormError("");
    try {
      const answer = readLoginAnswer(
        await loginWithSecondFactor(
          (proof?: string | null) =>
            callCommand("login", {
              email,
              password,
              remember,
              captchaToken: captcha?.token ?? null,
              captchaAnswer: captchaAnswer === "" ? null : captchaAnswer,
              secondFactorProof: proof ?? null,
            }),
          (action: string, body: unknown) => callCommand("email_factor", { action, body }),
        ),
      );
      setPassword("");
      setCaptchaAnswer("");
      setCaptcha(undefined);
      if (answer.passwordResetRequired) {
        setFormError("Necesitas cambiar tu contraseña temporal antes de continuar.");
        if (answer.resetUrl) {
          await openLink(answer.resetUrl);
        }
        return;
      }
      await account.refresh();
    } catch (rejection) {
      setFormError(loginErrorMessage(rejection, errorMessage(rejection)));
      const shown = readCaptcha(rejection);
      if (shown) {
        setCaptcha(shown);
        setCaptchaAnswer("");
      }
    } finally {
      setSubmitting(false);
    }
  };

  const alert = formError || account.error;
  const busy = submitting || account.loading;
  return (
    <div className="account-entry">
      <section className="account-story">
        <span className="eyebrow">UNA CUENTA. TODO HALVOREN.</span>
        <h2>
          Tu espacio de trabajo,
          <br />
          <em>siempre contigo.</em>
        </h2>
        <p>Conecta tu cuenta para consultar tu empresa, tu plan y tus créditos IA desde el escritorio.</p>
        <ul className="account-points">
          <li>
            <ShieldCheck size={19} />
            Sesión protegida por tu sistema operativo
          </li>
          <li>
            <Building2 size={19} />
            Tus empresas y permisos de Ostrana
          </li>
          <li>
            <Sparkles size={19} />
            Tu saldo real de créditos IA
          </li>
        </ul>
        <img className="story-mark" src="/brand/mark.svg" alt="" />
      </section>

      <form className="login-panel" onSubmit={(event) => void submit(event)}>
        <span className="login-symbol">
          <Fingerprint size={30} />
        </span>
        <h2>Qué bien verte por aquí.</h2>
        <p>Entra con tu cuenta de Halvoren.</p>
        <IconField
          label="Correo electrónico"
          icon={<Mail size={17} />}
          type="email"
          autoComplete="username"
          placeholder="nombre@empresa.com"
          maxLength={MAX_EMAIL_LENGTH}
          value={email}
          onChange={setEmail}
        />
        <IconField
          label="Contraseña"
          icon={<LockKeyhole size={17} />}
          type="password"
          autoComplete="current-password"
          placeholder="Tu contraseña"
          maxLength={MAX_PASSWORD_LENGTH}
          value={password}
          onChange={setPassword}
        />
        <div className="login-options">
          <label className="checkbox">
            <input type="checkbox" checked={remember} onChange={(event) => setRemember(event.target.checked)} />
            Recordarme
          </label>
          <button
            type="button"
            className="text-button"
            onClick={() => void openLink(`${SITE_ORIGIN}/forgot-password`)}
          >
            ¿La has olvidado?
          </button>
        </div>
        {captcha && (
          <label>
            {`Comprobación de seguridad: ${captcha.question}`}
            <input
              type="text"
              inputMode="numeric"
              required
              value={captchaAnswer}
              onChange={(event) => setCaptchaAnswer(event.target.value)}
            />
          </label>
        )}
        {alert && (
          <p className="notice error" role="alert">
            {alert}
          </p>
        )}
        {!inHost && (
          <p className="notice">
            Inicia sesión desde la aplicación de escritorio. Esta vista del navegador no almacena
            credenciales.
          </p>
        )}
        <button type="submit" className="button primary full" disabled={busy || !inHost}>
          {busy ? (
            <Spinner />
          ) : (
            <>
              Iniciar sesión
              <ArrowRight size={17} />
            </>
          )}
        </button>
        <p className="login-register">
          ¿Aún no tienes cuenta?{" "}
          <button type="button" className="text-button" onClick={() => void openLink(`${SITE_ORIGIN}/registro`)}>
            Regístrate gratis
          </button>
        </p>
        <p className="secure-note">
          <LockKeyhole size={13} />
          Tu contraseña nunca se guarda en el Launcher.
        </p>
        {account.error && (
          <button type="button" className="text-button" onClick={() => void account.refresh()}>
            Reintentar recuperación de sesión
          </button>
        )}
      </form>
    </div>
  );
}

function AccountContent({ account, companyId, select, openLink, notify }: AccountViewProps) {
  const { profile, billing, loading, detailsLoading } = account;
  const name = profile?.user?.name ?? "";
  const email = profile?.user?.email;
  const companies = profile?.companies ?? [];
  const managed = Boolean(billing?.managed_contract?.active);
  const credits = creditsText(billing);
  const alert = account.error || profile?.warning;

  const signOut = () => {
    account.signOut().catch((error: unknown) => notify(errorMessage(error), true));
  };
  const choose = (value: string) => {
    select(value === "" ? null : Number(value)).catch((error: unknown) =>
      notify(errorMessage(error), true),
    );
  };

  const periodLine = managed
    ? "Empresa administrada por Halvoren. Facturación externa; las condiciones se gestionan en Ostrana."
    : billing?.paid_until
      ? `Periodo actual hasta ${new Date(billing.paid_until * 1000).toLocaleDateString("es-ES")}.`
      : "Consulta los detalles y las condiciones de tu modalidad en Ostrana.";
  // A state the answer did not name in text gets no pill rather than an empty one.
  const stateLabel = billingStateLabel(billing);

  return (
    <div className="account-content">
      <section className="profile-banner">
        {/* Without a name to take initials from, the same figure as the top bar's. */}
        <span className="avatar large">{initials(name) || <UserRound size={26} />}</span>
        <div>
          <span className="eyebrow">TU CUENTA HALVOREN</span>
          <h2>{name}</h2>
          <p>{email}</p>
        </div>
        <span className="badge green">
          <Check size={13} />
          Sesión iniciada
        </span>
        <button type="button" className="button subtle" disabled={loading} onClick={signOut}>
          <LogOut size={16} />
          Cerrar sesión
        </button>
      </section>

      <section className="company-row">
        <Building2 size={21} />
        <div>
          <strong>Tu empresa activa</strong>
          <p>El plan y los créditos se consultan con tus permisos.</p>
        </div>
        <select
          aria-label="Empresa activa"
          value={companyId === null ? "" : String(companyId)}
          disabled={loading}
          onChange={(event) => choose(event.target.value)}
        >
          <option value="">Selecciona una empresa</option>
          {/* A company the service sent without a name still shows its number. */}
          {companies.map((company) => (
            <option key={String(company.idcompany)} value={String(company.idcompany)}>
              {company.name ?? company.idcompany}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="icon-button"
          aria-label="Actualizar datos de cuenta"
          disabled={loading || detailsLoading}
          onClick={() => void account.refresh()}
        >
          <RefreshCw size={18} className={loading || detailsLoading ? "spin" : undefined} />
        </button>
      </section>

      {alert && (
        <p className="notice error" role="alert">
          {alert}
        </p>
      )}
      {account.billingError && (
        <p className="notice error" role="alert">
          {`No se han podido consultar el plan y los créditos: ${account.billingError} `}
          <button type="button" className="text-button" onClick={() => void account.refreshDetails()}>
            Reintentar
          </button>
        </p>
      )}

      {companyId !== null ? (
        <div className="account-grid">
          <article className="account-card">
            <span className="card-label">
              <CreditCard size={17} />
              Tu suscripción
            </span>
            {detailsLoading ? (
              <div className="skeleton-block" />
            ) : (
              <>
                <h3>{billing ? planName(billing) : "No disponible"}</h3>
                {stateLabel && <span className="badge">{stateLabel}</span>}
                <p>{periodLine}</p>
              </>
            )}
            <ExternalButton onClick={() => void openLink(planLink(companyId))}>Gestionar suscripción</ExternalButton>
          </article>
          <article className="account-card credit-card">
            <span className="card-label">
              <Sparkles size={17} />
              Créditos IA
            </span>
            {detailsLoading ? (
              <div className="skeleton-block" />
            ) : (
              <>
                <h3>
                  {credits !== null ? (
                    <strong>
                      {credits} <small>créditos</small>
                    </strong>
                  ) : (
                    "—"
                  )}
                </h3>
                <span className="badge">{credits !== null ? "Saldo de tu empresa" : "Saldo no disponible"}</span>
                <p>
                  {credits !== null
                    ? "Saldo comunicado por Ostrana para esta empresa. No se suman bolsas ni créditos de otras empresas."
                    : "El backend no ha devuelto un saldo accesible con tus permisos. No se asume un saldo de cero."}
                </p>
              </>
            )}
            <ExternalButton onClick={() => void openLink(`${SITE_ORIGIN}/dashboard/billing`)}>
              Ver facturación y créditos
            </ExternalButton>
          </article>
        </div>
      ) : (
        <p className="notice">
          {companies.length > 0
            ? "Selecciona una empresa para consultar su suscripción y sus créditos IA."
            : "No se han devuelto empresas con acceso autorizado. Puedes gestionar tu cuenta en Ostrana."}
        </p>
      )}

      <section className="panel account-links">
        <UserRound size={22} />
        <div>
          <h3>Todo el control en Halvoren Ostrana</h3>
          <p>Datos personales, seguridad, empresas y preferencias.</p>
        </div>
        <ExternalButton onClick={() => void openLink(`${SITE_ORIGIN}/dashboard/settings`)}>
          Gestionar mi cuenta
        </ExternalButton>
      </section>

      <p className="sync-caption">
        {account.syncedAt
          ? `Última consulta: ${account.syncedAt.toLocaleTimeString("es-ES")}.`
          : "Los datos se consultan al entrar en esta sección."}{" "}
        Las acciones de contratación se completan en la web oficial.
      </p>
    </div>
  );
}
