import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { invoke } from '../bridge';
import { ErrorView } from './ErrorView';

const call = (command: string) => {
  invoke(command).catch(() => {});
};

// Ends the program (or starts it again) from the window itself: the tray that also offers "退出" is not
// shown by every desktop.
export function quitApp(restart = false): Promise<unknown> {
  return invoke('quit_app', { restart });
}

// The title bar's menu: restarting and quitting the program.
function AppMenu() {
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<unknown>(undefined);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const shown = open || error !== undefined;
  // A click elsewhere or Escape closes the menu (and its error).
  useEffect(() => {
    if (!shown) return;
    const away = (e: Event) => {
      if (!box.current?.contains(e.target as Node)) {
        setOpen(false);
        setError(undefined);
      }
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setOpen(false);
      setError(undefined);
      button.current?.focus();
    };
    window.addEventListener('mousedown', away);
    window.addEventListener('keydown', escape);
    return () => {
      window.removeEventListener('mousedown', away);
      window.removeEventListener('keydown', escape);
    };
  }, [shown]);
  const run = (restart: boolean) => {
    setOpen(false);
    setError(undefined);
    quitApp(restart).catch(setError);
  };
  return (
    <div className="app-menu" ref={box}>
      {/* No tooltip while the menu is open: it would stand over the menu's items. */}
      <button
        id="menu"
        ref={button}
        title={open ? undefined : '菜单'}
        aria-label="菜单"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        &#x2630;
      </button>
      {open && (
        <div className="menu" role="menu">
          <button role="menuitem" onClick={() => run(true)}>
            重新启动
          </button>
          <button role="menuitem" onClick={() => run(false)}>
            退出程序
          </button>
        </div>
      )}
      {error !== undefined && (
        <div className="menu" onClick={() => setError(undefined)}>
          <ErrorView error={error} />
        </div>
      )}
    </div>
  );
}

// The frameless window's own title bar: drag to move, double click to maximise, window buttons.
export function TitleBar({ onLock }: { onLock: () => void }) {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button === 0 && !(e.target as HTMLElement).closest('button, .menu')) call('plugin:window|start_dragging');
  };
  const onDoubleClick = (e: MouseEvent) => {
    if (!(e.target as HTMLElement).closest('button, .menu')) call('plugin:window|toggle_maximize');
  };
  return (
    <header className="titlebar" onMouseDown={onMouseDown} onDoubleClick={onDoubleClick}>
      <img src="/icon.png" alt="" className="logo" />
      <span id="app-name" className="title">
        Corvane
      </span>
      <div className="grow" />
      <AppMenu />
      <button id="lock" title="锁定" onClick={onLock}>
        锁定
      </button>
      <button id="min" title="最小化" onClick={() => call('plugin:window|minimize')}>
        &#x2013;
      </button>
      <button id="max" title="最大化" onClick={() => call('plugin:window|toggle_maximize')}>
        &#x25A1;
      </button>
      <button id="close" className="close" title="关闭到托盘" onClick={() => call('plugin:window|close')}>
        &#x2715;
      </button>
    </header>
  );
}
