import { afterEach, beforeEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';

// Pages load lazily; on a busy machine their first import takes a while.
configure({ asyncUtilTimeout: 10_000 });

// The window starts locked; the page tests start from a window already unlocked in this session (the
// lock's own tests clear this).
beforeEach(() => {
  sessionStorage.setItem('corvane.unlocked', '1');
});

afterEach(() => {
  cleanup();
  delete window.__CORVANE__;
  sessionStorage.clear();
  localStorage.clear();
});
