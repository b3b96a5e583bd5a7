import TradeModuleView from './TradeModuleView';

export default function CoinPage() {
  return <TradeModuleView module="coin" />;
}
