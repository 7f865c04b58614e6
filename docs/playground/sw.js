// Keeps the page's own files so that it opens offline once it has been
// loaded: each file comes from the network while there is one (a rebuilt
// module is picked up at once) and from this cache when there is none.
const CACHE = 'kestu-playground';
const FILES = ['index.html', 'playground.css', 'playground.js', 'highlight.js', 'kestu-api.js', 'programs.js', 'kestu.js'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET' || new URL(event.request.url).origin !== location.origin) return;
  event.respondWith(
    fetch(event.request)
      .then((response) => {
        const copy = response.clone();
        if (response.ok) caches.open(CACHE).then((cache) => cache.put(event.request, copy));
        return response;
      })
      .catch(() => caches.match(event.request, { ignoreSearch: true }).then((hit) => hit || Response.error())),
  );
});
