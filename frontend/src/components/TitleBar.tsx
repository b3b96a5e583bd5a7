import type { MouseEvent } from 'react';
import { invoke } from '../bridge';

const call = (command: string) => {
  invoke(command).catch(() => {});
};

// The frameless window's own title bar: drag to move, double click to maximise, window buttons.
export function TitleBar({ onLock }: { onLock: () => void }) {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button === 0 && !(e.target as HTMLElement).closest('button')) call('plugin:window|start_dragging');
  };
  const onDoubleClick = (e: MouseEvent) => {
    if (!(e.target as HTMLElement).closest('button')) call('plugin:window|toggle_maximize');
  };
  return (
    <header className="titlebar" onMouseDown={onMouseDown} onDoubleClick={onDoubleClick}>
      <img src="/icon.png" alt="" className="logo" />
      <span id="app-name" className="title">
        Corvane
      </span>
      <div className="grow" />
      <button id="lock" title="锁定" onClick={onLock}>
        锁定
      </button>
      <button id="min" title="最小化" onClick={() => call('plugin:window|minimize')}>
        &#x2013;
      </button>
      <button id="max" title="最大化" onClick={() => call('plugin:window|toggle_maximize')}>
        &#x25A1;
      </button>
      <button id="close" className="close" title="关闭" onClick={() => call('plugin:window|close')}>
        &#x2715;
      </button>
    </header>
  );
}
