// Stand-in for the web application: shows the product and whether it runs
// inside the desktop host.
const root = document.getElementById('root');
const host = window.__INKVALE_HOST__;

const card = document.createElement('main');
card.className = 'card';
const logo = document.createElement('img');
logo.src = '/placeholder.svg';
logo.alt = '';
logo.width = 96;
logo.height = 96;
const title = document.createElement('h1');
title.textContent = 'Inkvale';
const tagline = document.createElement('p');
tagline.className = 'tagline';
tagline.textContent = 'Write, think and present in Markdown.';
const status = document.createElement('p');
status.id = 'host-status';
status.className = host ? 'status status-host' : 'status status-browser';
status.textContent = host ? 'Desktop host bridge: present' : 'Desktop host bridge: absent (browser mode)';
card.append(logo, title, tagline, status);

if (host) {
  const version = document.createElement('p');
  version.className = 'version';
  card.append(version);
  host.invoke('shell:app_version').then(
    (v) => { version.textContent = 'Version ' + v; },
    () => { version.remove(); },
  );
}

root.replaceChildren(card);
