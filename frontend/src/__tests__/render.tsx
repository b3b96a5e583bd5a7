import { render } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router-dom';
import { App } from '../App';

export let currentPath = '';

function Where() {
  currentPath = useLocation().pathname + useLocation().hash;
  return null;
}

export function renderApp(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <App />
      <Where />
    </MemoryRouter>,
  );
}

export const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>粗</b>';
