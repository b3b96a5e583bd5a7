// The "信号" tab of a market page.
export default function SignalsPanel({ module }: { module: string }) {
  return (
    <div className="panel" data-panel="signals" data-module={module}>
      <div className="notice missing">尚未提供</div>
    </div>
  );
}
