// Page-local event sent when the settings were saved; its detail is the saved record.
export const SETTINGS_SAVED = 'corvane:settings-saved';
// Page-local event sent when the user has signed in (by password or in the browser).
export const SIGNED_IN = 'corvane:signed-in';
// The native side's event when the hidden window is shown again (tray, second launch).
export const WINDOW_SHOWN = 'window-shown';

export function announceSignedIn() {
  window.dispatchEvent(new Event(SIGNED_IN));
}
