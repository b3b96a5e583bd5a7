import TradeModuleView from './TradeModuleView';

export default function BondPage() {
  return <TradeModuleView module="bond" />;
}
