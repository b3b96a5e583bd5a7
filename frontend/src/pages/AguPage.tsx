import TradeModuleView from './TradeModuleView';

export default function AguPage() {
  return <TradeModuleView module="agu" />;
}
