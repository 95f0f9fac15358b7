// The account inside a host: sign-in with the service's captcha, refusals, the e-mailed second
// factor, password reset, the remembered session, the company's overview and sign-out. The fake
// host plays the service through the account commands.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { pagePerTest } from "./support/browser";
import { trustedSnapshot, type Settings } from "./support/catalog";
import { codeChallenge, FakeHost, type HostSetup, type Call } from "./support/fake-host";

const openTestPage = pagePerTest();

async function start(
  account: HostSetup = {},
  settings: Partial<Settings> = {},
): Promise<{ page: Page; host: FakeHost }> {
  let host: FakeHost | undefined;
  const open = await openTestPage({
    beforePage: async (page) => {
      host = await FakeHost.install(page, trustedSnapshot(settings), account);
    },
  });
  await open.page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
  // The session is asked for once at start, before the test goes on.
  await expect.poll(() => host!.calls("restore_session").then((c) => c.length)).toBe(1);
  return { page: open.page, host: host! };
}

async function openAccount(page: Page): Promise<void> {
  await page
    .getByRole("navigation", { name: "Navegación principal" })
    .getByRole("button", { name: /^Mi cuenta/ })
    .click();
  await page.getByRole("heading", { level: 1, name: "Mi cuenta" }).waitFor();
}

function loginForm(page: Page): Locator {
  return page.locator("form.login-panel");
}

async function fillLogin(page: Page, email: string, password: string): Promise<void> {
  const form = loginForm(page);
  await form.getByRole("textbox", { name: "Correo electrónico" }).fill(email);
  await form.getByLabel("Contraseña", { exact: true }).fill(password);
}

function submitLogin(page: Page): Promise<void> {
  return loginForm(page).getByRole("button", { name: "Iniciar sesión" }).click();
}

function formAlert(page: Page): Locator {
  return loginForm(page).getByRole("alert");
}

function banner(page: Page): Locator {
  return page.locator(".profile-banner");
}

const argsOf = (calls: Call[]) => calls.map((c) => c.args);

async function verifyCode(page: Page, code: string): Promise<void> {
  const dialog = page.getByRole("dialog", { name: "Verificación en dos pasos" });
  await dialog.getByRole("textbox", { name: "Código de seis dígitos" }).fill(code);
  await dialog.getByRole("button", { name: "Verificar código" }).click();
}

// What the page sends with every login besides the fields a case changes.
const LOGIN = {
  email: "ana@empresa.com",
  password: "secreto",
  remember: true,
  captchaToken: null,
  captchaAnswer: null,
  secondFactorProof: null,
};

const FIRST = codeChallenge("a".repeat(32), "b".repeat(64));
const SECOND = codeChallenge("c".repeat(32), "d".repeat(64));
const PROOF = "e".repeat(64);

describe("sign-in", () => {
  it("shows the captcha, sends its token and answer, and keeps it after a 429", async () => {
    const { page, host } = await start();
    await openAccount(page);
    const captcha = { token: "cap-1", question: "¿Cuánto es 3 + 4?" };
    await host.script(
      "login",
      { error: { message: "Security challenge required.", status: 401, captcha } },
      { error: { message: "Too Many Requests", status: 429, captcha: null } },
    );
    await fillLogin(page, "ana@empresa.com", "secreto");
    await submitLogin(page);

    await formAlert(page)
      .getByText("Resuelve el captcha para continuar.", { exact: true })
      .waitFor();
    const answer = loginForm(page).getByRole("textbox", {
      name: "Comprobación de seguridad: ¿Cuánto es 3 + 4?",
    });
    expect(await answer.inputValue()).toBe("");
    await answer.fill("7");
    await submitLogin(page);

    await formAlert(page)
      .getByText(
        "Demasiados intentos de acceso. Espera unos minutos y vuelve a intentarlo.",
        { exact: true },
      )
      .waitFor();
    // A refusal without a new captcha leaves the shown one, and the typed fields, in place.
    expect(await answer.inputValue()).toBe("7");
    expect(await loginForm(page).getByLabel("Contraseña", { exact: true }).inputValue()).toBe(
      "secreto",
    );

    await submitLogin(page);
    await banner(page).getByRole("heading", { name: "Ana López" }).waitFor();
    expect(argsOf(await host.calls("login"))).toEqual([
      LOGIN,
      { ...LOGIN, captchaToken: "cap-1", captchaAnswer: "7" },
      { ...LOGIN, captchaToken: "cap-1", captchaAnswer: "7" },
    ]);
  });

  it("checks the e-mailed code: a wrong one, a resend, the right one, the profile", async () => {
    const { page, host } = await start({
      profile: {
        user: { name: "Ana López", email: "ana@empresa.com" },
        companies: [{ idcompany: 7, name: "Talleres Ana" }],
        warning: null,
      },
      billing: {
        "7": {
          state: "active",
          effective_plan: "pro",
          plans: [{ version_id: "pro", name: "Pro" }],
          credits: { wallet: { balance_raw: 12345.67891 }, wallet_state: "observed_raw" },
        },
      },
    });
    await openAccount(page);
    await host.script("login", {
      value: { secondFactorRequired: true, challenge: FIRST, delivery: "sent" },
    });
    await host.script(
      "email_factor",
      { value: { ok: false, message: "El código no es correcto." } },
      { value: { ok: true, challenge: SECOND, delivery: "sent" } },
      { value: { ok: true, proof: PROOF } },
    );
    await fillLogin(page, "ana@empresa.com", "secreto");
    await submitLogin(page);

    const dialog = page.getByRole("dialog", { name: "Verificación en dos pasos" });
    await dialog.getByText("a***@empresa.com").waitFor();
    const code = dialog.getByRole("textbox", { name: "Código de seis dígitos" });
    await expect.poll(() => code.evaluate((field) => field === document.activeElement)).toBe(true);
    // Only digits, six at most.
    await code.pressSequentially("12a-3 4567");
    expect(await code.inputValue()).toBe("123456");
    await code.fill("000000");
    await dialog.getByRole("button", { name: "Verificar código" }).click();
    await dialog.getByRole("alert").getByText("El código no es correcto.").waitFor();

    await dialog.getByRole("button", { name: "Reenviar código", exact: true }).click();
    // The new challenge starts a new form: no code, no error.
    await expect.poll(() => dialog.getByRole("alert").count()).toBe(0);
    expect(await code.inputValue()).toBe("");
    await code.fill("123456");
    await dialog.getByRole("button", { name: "Verificar código" }).click();

    await dialog.waitFor({ state: "hidden" });
    await banner(page).getByRole("heading", { name: "Ana López" }).waitFor();
    await banner(page).getByText("Sesión iniciada").waitFor();
    await page.locator(".account-card h3").getByText("Pro").waitFor();
    await page.locator(".credit-card h3").getByText("12.345,6789").waitFor();
    await page.getByRole("button", { name: "Ana", exact: true }).waitFor();

    expect(argsOf(await host.calls("email_factor"))).toEqual([
      { action: "verify", body: { id: FIRST.id, token: FIRST.token, code: "000000" } },
      { action: "resend", body: { id: FIRST.id, token: FIRST.token } },
      { action: "verify", body: { id: SECOND.id, token: SECOND.token, code: "123456" } },
    ]);
    // The same login again, now with the proof.
    expect(argsOf(await host.calls("login"))).toEqual([
      LOGIN,
      { ...LOGIN, secondFactorProof: PROOF },
    ]);
    // The only company is chosen and saved.
    expect((await host.calls("save_settings")).map((c) => c.args.companyId)).toEqual([7]);
    expect(await loginForm(page).count()).toBe(0);
  });

  // However the check ends without a sign-in, the form says why, is usable again, and a new
  // login can start a new check.
  interface Ending {
    name: string;
    end: (page: Page, host: FakeHost) => Promise<void>;
    text: string;
  }
  const endings: Ending[] = [
    {
      name: "Escape",
      end: (page) => page.keyboard.press("Escape"),
      text: "Comprobación cancelada. Puedes volver a iniciar sesión.",
    },
    {
      name: "the cancel button",
      end: (page) => page.getByRole("button", { name: "Cancelar", exact: true }).click(),
      text: "Comprobación cancelada. Puedes volver a iniciar sesión.",
    },
    {
      name: "a retried login refused with 429",
      end: async (page, host) => {
        await host.script("email_factor", { value: { ok: true, proof: PROOF } });
        await host.script("login", {
          error: { message: "Too Many Requests", status: 429, captcha: null },
        });
        await verifyCode(page, "123456");
      },
      text: "Demasiados intentos de acceso. Espera unos minutos y vuelve a intentarlo.",
    },
    {
      name: "a retried login that asks for a code again",
      end: async (page, host) => {
        await host.script("email_factor", { value: { ok: true, proof: PROOF } });
        await host.script("login", {
          value: { secondFactorRequired: true, challenge: SECOND },
        });
        await verifyCode(page, "123456");
      },
      text: "La comprobación ha cambiado. Vuelve a iniciar sesión.",
    },
  ];

  it.each(endings)("a check ended by $name leaves the form ready for a new login", async (c) => {
    const { page, host } = await start();
    await openAccount(page);
    const asksForCode = { value: { secondFactorRequired: true, challenge: FIRST } };
    await host.script("login", asksForCode);
    await fillLogin(page, "ana@empresa.com", "secreto");
    await submitLogin(page);
    const dialog = page.getByRole("dialog", { name: "Verificación en dos pasos" });
    await dialog.getByRole("textbox", { name: "Código de seis dígitos" }).waitFor();

    await c.end(page, host);
    await dialog.waitFor({ state: "hidden" });
    await formAlert(page).getByText(c.text, { exact: true }).waitFor();
    expect(await banner(page).count()).toBe(0);
    expect(await host.signedIn()).toBe(false);

    await host.script("login", asksForCode);
    await submitLogin(page);
    await dialog.getByRole("textbox", { name: "Código de seis dígitos" }).waitFor();
    expect(await formAlert(page).count()).toBe(0);
  });

  // A remembered session comes back at the next start without a login; an unremembered one
  // does not.
  it.each([
    { remember: true, shown: "profile" },
    { remember: false, shown: "form" },
  ])("after a sign-in with remember $remember, a new start shows the $shown", async (c) => {
    const { page, host } = await start();
    await openAccount(page);
    await fillLogin(page, "ana@empresa.com", "secreto");
    const box = loginForm(page).getByRole("checkbox", { name: "Recordarme" });
    expect(await box.isChecked()).toBe(true);
    if (!c.remember) {
      await box.uncheck();
    }
    await submitLogin(page);
    await banner(page).getByRole("heading", { name: "Ana López" }).waitFor();
    expect(argsOf(await host.calls("login"))).toEqual([{ ...LOGIN, remember: c.remember }]);

    await page.reload();
    await page.getByRole("heading", { level: 1, name: "Tu espacio Halvoren" }).waitFor();
    await expect.poll(() => host.calls("restore_session").then((r) => r.length)).toBe(1);
    await openAccount(page);
    if (c.remember) {
      await banner(page).getByRole("heading", { name: "Ana López" }).waitFor();
      expect(await host.calls("login")).toEqual([]);
    } else {
      await loginForm(page).waitFor();
      expect(await page.locator(".user-button").textContent()).toBe("Iniciar sesión");
    }
  });

  it("a remembered session that cannot be restored at start can be tried again", async () => {
    let host: FakeHost | undefined;
    const open = await openTestPage({
      beforePage: async (page) => {
        host = await FakeHost.install(page, trustedSnapshot(), {
          remembered: true,
          replies: {
            restore_session: [
              {
                error: {
                  message: "No se ha podido conectar con el servicio.",
                  status: null,
                  captcha: null,
                },
              },
            ],
          },
        });
      },
    });
    const { page } = open;
    await openAccount(page);
    await formAlert(page)
      .getByText("No se ha podido conectar con el servicio.", { exact: true })
      .waitFor();
    await loginForm(page)
      .getByRole("button", { name: "Reintentar recuperación de sesión" })
      .click();
    await banner(page).getByRole("heading", { name: "Ana López" }).waitFor();
    expect(await host!.calls("login")).toEqual([]);
    expect(await host!.calls("restore_session").then((c) => c.length)).toBe(2);
  });

  it("asks for a new password: the message, the reset link, the password emptied", async () => {
    const { page, host } = await start();
    await openAccount(page);
    const resetUrl = "https://halvoren.com/reset-password?token=temporal";
    await host.script("login", { value: { passwordResetRequired: true, resetUrl } });
    await fillLogin(page, "ana@empresa.com", "temporal");
    await submitLogin(page);

    await formAlert(page)
      .getByText("Necesitas cambiar tu contraseña temporal antes de continuar.", { exact: true })
      .waitFor();
    await expect.poll(() => host.calls("open_link")).toEqual([
      { cmd: "open_link", args: { url: resetUrl } },
    ]);
    const form = loginForm(page);
    expect(await form.getByLabel("Contraseña", { exact: true }).inputValue()).toBe("");
    expect(await form.getByRole("textbox", { name: "Correo electrónico" }).inputValue()).toBe(
      "ana@empresa.com",
    );
    expect(await host.calls("restore_session").then((c) => c.length)).toBe(1);

    await form.getByRole("button", { name: "¿La has olvidado?" }).click();
    await expect.poll(() => host.calls("open_link").then((c) => c.map((l) => l.args.url))).toEqual(
      [resetUrl, "https://halvoren.com/forgot-password"],
    );
  });
});

describe("signed in", () => {
  const TWO_COMPANIES: HostSetup = {
    remembered: true,
    profile: {
      user: { name: "Ana López", email: "ana@empresa.com" },
      companies: [
        { idcompany: 7, name: "Talleres Ana" },
        { idcompany: 9, name: "Estudio Norte" },
      ],
      warning: null,
    },
    billing: {
      "9": {
        state: "trialing",
        effective_plan: "team",
        plans: [{ version_id: "team", name: "Equipo" }],
        credits: { wallet: { balance_raw: "40" }, wallet_state: "observed_raw" },
      },
    },
  };
  const SEVEN = {
    state: "active",
    effective_plan: "pro",
    plans: [{ version_id: "pro", name: "Pro" }],
    credits: { wallet: { balance_raw: 999 }, wallet_state: "observed_raw" },
  };

  it("switching company while an overview loads shows only the new company's", async () => {
    const { page, host } = await start(TWO_COMPANIES, { companyId: 7 });
    await host.script("account_details", { hold: "company 7" });
    await openAccount(page);
    await expect.poll(() => host.held()).toEqual(["company 7"]);
    await page.locator(".account-card .skeleton-block").first().waitFor();

    await page.getByRole("combobox", { name: "Empresa activa" }).selectOption("9");
    await page.locator(".account-card h3").getByText("Equipo", { exact: true }).waitFor();
    await host.answer("company 7", { value: SEVEN });
    // The late answer for the old company changes nothing.
    await expect.poll(() => host.calls("account_details").then((c) => c.length)).toBe(2);
    await page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
    expect(await page.locator(".account-card h3").first().textContent()).toBe("Equipo");
    expect(await page.locator(".credit-card h3").textContent()).toBe("40 créditos");
    expect(await page.locator(".account-card .badge").first().textContent()).toBe(
      "Periodo de prueba",
    );
    expect(await page.getByRole("combobox", { name: "Empresa activa" }).inputValue()).toBe("9");
    expect(argsOf(await host.calls("account_details"))).toEqual([
      { companyId: 7 },
      { companyId: 9 },
    ]);
    expect(argsOf(await host.calls("save_settings")).map((s) => s.companyId)).toEqual([9]);
  });

  it("signs out back to the form, with the company forgotten", async () => {
    const { page, host } = await start(TWO_COMPANIES, { companyId: 9 });
    await openAccount(page);
    await page.locator(".account-card h3").getByText("Equipo", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Ana", exact: true }).waitFor();

    await banner(page).getByRole("button", { name: "Cerrar sesión" }).click();
    await loginForm(page).waitFor();
    expect(await host.calls("logout").then((c) => c.length)).toBe(1);
    await expect.poll(() => host.signedIn()).toBe(false);
    // The top bar's user button is back to its sign-in label.
    await page.locator(".user-button").getByText("Iniciar sesión").waitFor();
    expect(await banner(page).count()).toBe(0);
    await expect
      .poll(() => host.calls("save_settings").then((c) => c.map((s) => s.args.companyId)))
      .toEqual([null]);
    expect(await loginForm(page).getByRole("alert").count()).toBe(0);
  });
});
