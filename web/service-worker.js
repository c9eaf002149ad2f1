// The page's service worker: keeps the page's files in this browser, so that the page reloads
// without a network. The build names the files and a version of them; a new version replaces
// the old copy on the next visit.
'use strict';

const CACHE_PREFIX = 'xpmfilter-page-';
const CACHE = `${CACHE_PREFIX}@PAGE_VERSION@`;
const FILES = [@PAGE_FILES@];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
      .then((names) => Promise.all(names.filter((name) => name.startsWith(CACHE_PREFIX) && name !== CACHE)
                                       .map((name) => caches.delete(name))))
      .then(() => self.clients.claim()));
});

// The page's own files from the copy (whatever the query, as in index.html?limit=5), anything
// else from the network.
self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET') return;
  event.respondWith(caches.open(CACHE)
      .then((cache) => cache.match(event.request, {ignoreSearch: true}))
      .then((kept) => kept || fetch(event.request)));
});
