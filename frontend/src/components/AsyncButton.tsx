import { useEffect, useRef, useState, type ReactNode } from 'react';

interface Props {
  onClick: () => Promise<unknown> | unknown;
  children: ReactNode;
  // Asks before acting: the first click shows this question with a confirm and a cancel button.
  confirm?: string;
  className?: string;
  disabled?: boolean;
  title?: string;
}

// A button that is disabled while its call runs.
export function AsyncButton({ onClick, children, confirm, className, disabled, title }: Props) {
  const [running, setRunning] = useState(false);
  const [asking, setAsking] = useState(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const run = async () => {
    setAsking(false);
    setRunning(true);
    try {
      await onClick();
    } catch {
      // the caller shows its own errors
    } finally {
      if (live.current) setRunning(false);
    }
  };
  if (asking)
    return (
      <span className="confirm">
        <span>{confirm}</span>
        <button className="danger" onClick={run}>
          确认
        </button>
        <button onClick={() => setAsking(false)}>取消</button>
      </span>
    );
  return (
    <button
      className={className}
      title={title}
      disabled={disabled || running}
      aria-busy={running}
      onClick={() => (confirm ? setAsking(true) : void run())}
    >
      {running ? '处理中…' : children}
    </button>
  );
}
