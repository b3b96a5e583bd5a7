// The "实盘订单" tab of a market page.
export default function OrdersPanel({ module }: { module: string }) {
  return (
    <div className="panel" data-panel="orders" data-module={module}>
      <div className="notice missing">尚未提供</div>
    </div>
  );
}
