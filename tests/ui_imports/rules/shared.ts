export const shared = (value: unknown) => String(value);
