// The five markets, each with its own trade page.
export const MODULES = [
  { id: 'coin', name: '加密货币' },
  { id: 'agu', name: 'A股' },
  { id: 'futures', name: '期货' },
  { id: 'bond', name: '债券' },
  { id: 'cb', name: '可转债' },
] as const;

export type ModuleId = (typeof MODULES)[number]['id'];

export function moduleName(id: string): string {
  return MODULES.find((m) => m.id === id)?.name ?? id;
}
