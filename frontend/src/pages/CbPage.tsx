import TradeModuleView from './TradeModuleView';

export default function CbPage() {
  return <TradeModuleView module="cb" />;
}
