import { useState } from 'react';
import { moduleName } from '../modules';
import RunsPanel from '../trade/RunsPanel';
import SignalsPanel from '../trade/SignalsPanel';
import PortfolioPanel from '../trade/PortfolioPanel';
import PaperPanel from '../trade/PaperPanel';
import ComboPanel from '../trade/ComboPanel';
import OrdersPanel from '../trade/OrdersPanel';
import NotesPanel from '../trade/NotesPanel';

const TABS = [
  { id: 'runs', name: '回测记录' },
  { id: 'signals', name: '信号' },
  { id: 'portfolio', name: '组合持仓' },
  { id: 'paper', name: '模拟盘' },
  { id: 'combo', name: '策略组合' },
  { id: 'orders', name: '实盘订单' },
  { id: 'notes', name: '笔记' },
] as const;
type TabId = (typeof TABS)[number]['id'];

function TabBody({ tab, module }: { tab: TabId; module: string }) {
  switch (tab) {
    case 'runs':
      return <RunsPanel module={module} />;
    case 'signals':
      return <SignalsPanel module={module} />;
    case 'portfolio':
      return <PortfolioPanel module={module} />;
    case 'paper':
      return <PaperPanel module={module} />;
    case 'combo':
      return <ComboPanel module={module} />;
    case 'orders':
      return <OrdersPanel module={module} />;
    case 'notes':
      return <NotesPanel module={module} />;
  }
}

export default function TradeModuleView({ module }: { module: string }) {
  const [tab, setTab] = useState<TabId>('runs');
  return (
    <section className="page" data-ready={`trade-${module}`} key={module}>
      <h1>{moduleName(module)}</h1>
      <div className="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t.id} role="tab" aria-selected={tab === t.id} onClick={() => setTab(t.id)}>
            {t.name}
          </button>
        ))}
      </div>
      <TabBody tab={tab} module={module} />
    </section>
  );
}
