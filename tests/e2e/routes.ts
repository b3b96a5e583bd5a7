// Every route of the front end and the ready mark its page sets.
export const ROUTES: [path: string, mark: string][] = [
  ['/dashboard', 'dashboard'],
  ['/trade/coin', 'trade-coin'],
  ['/trade/agu', 'trade-agu'],
  ['/trade/futures', 'trade-futures'],
  ['/trade/bond', 'trade-bond'],
  ['/trade/cb', 'trade-cb'],
  ['/scheduler', 'scheduler'],
  ['/settings', 'settings'],
  ['/recycle', 'recycle'],
  ['/mcp', 'mcp'],
  ['/tutorial', 'tutorial'],
];
