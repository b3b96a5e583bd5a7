// The "组合持仓" tab of a market page.
export default function PortfolioPanel({ module }: { module: string }) {
  return (
    <div className="panel" data-panel="portfolio" data-module={module}>
      <div className="notice missing">尚未提供</div>
    </div>
  );
}
