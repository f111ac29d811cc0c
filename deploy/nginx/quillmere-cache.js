// The blog's page cache generation for nginx's own cache
// (deploy/nginx/quillmere-cache.conf): the text of the file the blog keeps
// it in (its NGINX_CACHE_GENERATION_FILE), read anew for every request
// that may be answered from the cache. A file that is missing or cannot be
// read gives "", and then nothing is kept or answered from the cache.
import fs from 'fs';

function generation(r) {
  try {
    return fs.readFileSync(r.variables.qm_generation_file, 'utf8');
  } catch (e) {
    return '';
  }
}

export default { generation };
