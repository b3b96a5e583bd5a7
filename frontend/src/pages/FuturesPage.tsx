import TradeModuleView from './TradeModuleView';

export default function FuturesPage() {
  return <TradeModuleView module="futures" />;
}
