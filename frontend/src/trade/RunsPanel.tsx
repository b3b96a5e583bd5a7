// The "回测记录" tab of a market page.
export default function RunsPanel({ module }: { module: string }) {
  return (
    <div className="panel" data-panel="runs" data-module={module}>
      <div className="notice missing">尚未提供</div>
    </div>
  );
}
