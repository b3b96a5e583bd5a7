// Page-local event sent when the settings were saved; its detail is the saved record.
export const SETTINGS_SAVED = 'corvane:settings-saved';
