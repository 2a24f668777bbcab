#!/usr/bin/env python3
# Makes url_vectors.json from the web-platform-tests urltestdata.json:
#   make_url_vectors.py urltestdata.json url_vectors.json
import json,re,sys
src, dst = sys.argv[1], sys.argv[2]
d=json.load(open(src))
def has_surrogate(s): return any(0xD800<=ord(ch)<=0xDFFF for ch in s)
SPECIAL=('http','https','ws','wss','ftp')
def needs_idna(x):
    # a special URL expected to parse whose host is not plain ASCII
    if x.get('failure') or x['protocol'][:-1] not in SPECIAL: return False
    inp=x['input'].strip()
    m=re.match(r'^[A-Za-z][A-Za-z0-9+.-]*:[/\\]*([^/?#\\]*)', inp)
    auth=(m.group(1) if m else '').split('@')[-1]
    return any(ord(c)>0x7f for c in auth) or re.search(r'%[89a-fA-F][0-9a-fA-F]', auth) is not None
keep=[x for x in d if isinstance(x,dict)
      and not has_surrogate(x['input']) and not has_surrogate(x.get('base') or '')
      and not needs_idna(x)]
print(len(keep), file=sys.stderr)
with open(dst,'w') as f:
    f.write('[\n' + ',\n'.join(json.dumps(x, ensure_ascii=False) for x in keep) + '\n]\n')
