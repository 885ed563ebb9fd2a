// The page's first script tells whoever started the window that it runs.
fetch('ipc://localhost/bench_ready', { method: 'POST', body: '{}' }).catch(() => {});
window.benchReady = true;
