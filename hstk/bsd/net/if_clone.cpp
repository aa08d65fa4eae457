// Interface cloners and their unit bitmaps.
//
// Callers: ifioctl (create, destroy, list), modules attaching a cloner.
// if_clone_mtx guards the list of cloners; each cloner's ifc_mtx its units
// and its interface list.

#include <cstdio>
#include <cstring>

#include "bsd/net/if_clone.h"
#include "bsd/sys/malloc.h"
#include "bsd/sys/systm.h"

namespace bsd {

// Keeps the list of attached cloners and uses it to create and destroy interfaces by name.
// Creation picks the first cloner whose ifc_match accepts the name, lets its ifc_create do the
// work, then files the new interface on that cloner's own list. Destruction accepts just
// interfaces found on that list. The simple cloner callbacks at the end build on the same
// functions, taking unit numbers from the cloner's bitmap.
MALLOC_DEFINE(M_CLONE, "clone", "interface cloning framework");

static LIST_HEAD(, if_clone) if_cloners = LIST_HEAD_INITIALIZER(if_cloners);
// Changes together with the list under if_cloners_mtx, so if_clone_list can report the total
// without a walk.
static int if_cloners_count;
static mtx if_cloners_mtx;
static bool if_cloners_ready;

static void cloners_lock() {
  if (!__atomic_load_n(&if_cloners_ready, __ATOMIC_ACQUIRE)) {
    mtx_init(&if_cloners_mtx, "if_cloners lock", nullptr, MTX_DEF);
    __atomic_store_n(&if_cloners_ready, true, __ATOMIC_RELEASE);
  }
  mtx_lock(&if_cloners_mtx);
}

// Skips to the first digit and demands digits from there to the end. "lo" gives -1, which callers
// treat as a wildcard, "lo12" gives 12, and "lo01" and "lo1x" give EINVAL.
int ifc_name2unit(const char *name, int *unit) {
  const char *cp;
  for (cp = name; *cp != '\0' && (*cp < '0' || *cp > '9'); cp++) {}
  if (*cp == '\0') {
    *unit = -1;
  } else if (cp[0] == '0' && cp[1] != '\0') {
    return EINVAL;  // no leading zeros
  } else {
    // The limit is tested before multiplying, since signed overflow is undefined. With cutoff
    // 214748364 and cutlim 7, 2147483647 passes and 2147483648 is refused.
    int cutoff = INT32_MAX / 10, cutlim = INT32_MAX % 10;
    *unit = 0;
    for (; *cp != '\0'; cp++) {
      if (*cp < '0' || *cp > '9') return EINVAL;
      if (*unit > cutoff || (*unit == cutoff && *cp - '0' > cutlim)) return EINVAL;
      *unit = *unit * 10 + (*cp - '0');
    }
  }
  return 0;
}

// A negative *unit asks for the lowest free unit; otherwise exactly that unit is claimed or EEXIST
// returned. Search and marking share one hold of ifc_mtx, so two callers cannot get the same unit.
int ifc_alloc_unit(if_clone *ifc, int *unit) {
  int wildcard = *unit < 0, error = 0;
  mtx_lock(&ifc->ifc_mtx);
  if (wildcard) {
    int bytoff;
    for (bytoff = 0; bytoff < ifc->ifc_bmlen; bytoff++)
      if (ifc->ifc_units[bytoff] != 0xff) break;
    if (bytoff == ifc->ifc_bmlen) {
      error = ENOSPC;
      goto done;
    }
    // This byte is not 0xff, so the scan stops by bit 7. With bytes ff 07 it ends at byte 1, bit
    // 3: unit 11.
    int bitoff = 0;
    while (ifc->ifc_units[bytoff] & (1 << bitoff)) bitoff++;
    *unit = bytoff * 8 + bitoff;
  }
  // The bitmap has spare bits past ifc_maxunit, so a wildcard can land there too. For a requested
  // unit this must come before the bitmap is indexed.
  if (*unit > ifc->ifc_maxunit) {
    error = ENOSPC;
    goto done;
  }
  if (ifc->ifc_units[*unit / 8] & (1 << (*unit % 8))) {
    error = EEXIST;
    goto done;
  }
  ifc->ifc_units[*unit / 8] |= static_cast<unsigned char>(1 << (*unit % 8));
done:
  mtx_unlock(&ifc->ifc_mtx);
  return error;
}

void ifc_free_unit(if_clone *ifc, int unit) {
  mtx_lock(&ifc->ifc_mtx);
  ifc->ifc_units[unit / 8] &= static_cast<unsigned char>(~(1 << (unit % 8)));
  mtx_unlock(&ifc->ifc_mtx);
}

// Takes ifc_mtx itself, so the caller must not hold it.
void if_clone_addif(if_clone *ifc, ifnet *ifp) {
  mtx_lock(&ifc->ifc_mtx);
  LIST_INSERT_HEAD(&ifc->ifc_iflist, ifp, if_clones);
  mtx_unlock(&ifc->ifc_mtx);
}

void if_clone_attach(if_clone *ifc) {
  int maxclone = ifc->ifc_maxunit < 0 || ifc->ifc_maxunit > IF_MAXUNIT ? IF_MAXUNIT : ifc->ifc_maxunit;
  ifc->ifc_maxunit = maxclone;
  // Units run from 0 to maxclone inclusive, hence the extra byte: for maxclone 8, (8 + 7) / 8 is 1
  // and would leave no bit for unit 8.
  ifc->ifc_bmlen = (maxclone + 7) / 8 + 1;
  ifc->ifc_units = static_cast<unsigned char *>(kern_malloc(static_cast<size_t>(ifc->ifc_bmlen), M_CLONE, M_WAITOK | M_ZERO));
  mtx_init(&ifc->ifc_mtx, ifc->ifc_name, nullptr, MTX_DEF);
  LIST_INIT(&ifc->ifc_iflist);
  // The bitmap, mutex and interface list must be ready by now, because a create can find the
  // cloner once it is listed.
  cloners_lock();
  LIST_INSERT_HEAD(&if_cloners, ifc, ifc_list);
  if_cloners_count++;
  mtx_unlock(&if_cloners_mtx);
  // Called with the list lock released, since ifc_simple_attach goes through if_clone_create,
  // which takes it again.
  if (ifc->ifc_attach) ifc->ifc_attach(ifc);
}

void if_clone_detach(if_clone *ifc) {
  cloners_lock();
  LIST_REMOVE(ifc, ifc_list);
  if_cloners_count--;
  mtx_unlock(&if_cloners_mtx);
  ifnet *ifp;
  while ((ifp = LIST_FIRST(&ifc->ifc_iflist))) {
    // Unlinked before the callback, which may free ifp; the loop then starts again from the head.
    LIST_REMOVE(ifp, if_clones);
    ifc->ifc_destroy(ifc, ifp);
  }
  kern_free(ifc->ifc_units, M_CLONE);
}

static if_clone *if_clone_lookup(const char *name) {
  cloners_lock();
  if_clone *ifc;
  LIST_FOREACH(ifc, &if_cloners, ifc_list) {
    if (ifc->ifc_match(ifc, name)) break;
  }
  mtx_unlock(&if_cloners_mtx);
  return ifc;
}

int if_clone_create(char *name, size_t len, caddr_t params) {
  if_clone *ifc = if_clone_lookup(name);
  if (!ifc) return EINVAL;
  if (ifunit(name)) return EEXIST;
  int err = ifc->ifc_create(ifc, name, len, params);
  if (err == 0) {
    // Looked up again by name because ifc_create may have rewritten it, for example "lo" to "lo3".
    ifnet *ifp = ifunit(name);
    if (!ifp) panic("if_clone_create: lookup failed for %s", name);
    if_clone_addif(ifc, ifp);
  }
  return err;
}

int if_clone_destroy(const char *name) {
  ifnet *ifp = ifunit_ref(name);
  if (!ifp) return ENXIO;
  if_clone *ifc;
  cloners_lock();
  LIST_FOREACH(ifc, &if_cloners, ifc_list) {
    // Matches on the name without its unit, which ifc_simple_match accepts as a bare name.
    if (ifc->ifc_match(ifc, ifp->if_dname ? ifp->if_dname : "")) break;
  }
  mtx_unlock(&if_cloners_mtx);
  if (!ifc || !ifc->ifc_destroy) {
    if_rele(ifp);
    return EINVAL;
  }
  mtx_lock(&ifc->ifc_mtx);
  bool found = false;
  ifnet *it;
  LIST_FOREACH(it, &ifc->ifc_iflist, if_clones) {
    if (it == ifp) {
      // Whoever unlinks the interface goes on to destroy it; a second concurrent caller no longer
      // finds it and gets ENXIO.
      LIST_REMOVE(ifp, if_clones);
      found = true;
      break;
    }
  }
  mtx_unlock(&ifc->ifc_mtx);
  if (!found) {
    if_rele(ifp);
    return ENXIO;
  }
  if_rele(ifp);
  int err = ifc->ifc_destroy(ifc, ifp);
  // A refused destroy, such as EINVAL for a unit below ifcs_minifs, puts the interface back so
  // that later calls still find it.
  if (err) if_clone_addif(ifc, ifp);
  return err;
}

int if_clone_list(if_clonereq *ifcr) {
  if (ifcr->ifcr_count < 0) return EINVAL;
  cloners_lock();
  ifcr->ifcr_total = if_cloners_count;
  int count = if_cloners_count < ifcr->ifcr_count ? if_cloners_count : ifcr->ifcr_count;
  char *dst = ifcr->ifcr_buffer;
  if_clone *ifc = LIST_FIRST(&if_cloners);
  // With three cloners and two slots, two names are written and ifcr_total still says 3. A null
  // buffer just queries the total.
  for (; dst && count && ifc; count--, ifc = LIST_NEXT(ifc, ifc_list), dst += IFNAMSIZ) {
    std::memset(dst, 0, IFNAMSIZ);
    std::strncpy(dst, ifc->ifc_name, IFNAMSIZ - 1);
  }
  mtx_unlock(&if_cloners_mtx);
  return 0;
}

// ---- simple cloners ---------------------------------------------------------------------------

void ifc_simple_attach(if_clone *ifc) {
  auto *ifcs = static_cast<ifc_simple_data *>(ifc->ifc_data);
  for (int unit = 0; unit < ifcs->ifcs_minifs; unit++) {
    char name[IFNAMSIZ];
    snprintf(name, IFNAMSIZ, "%s%d", ifc->ifc_name, unit);
    int err = if_clone_create(name, IFNAMSIZ, nullptr);
    KASSERT(err == 0, ("%s: failed to create required interface %s", __func__, name));
  }
}

// The cloner's name must be a prefix and the rest digits or nothing: for "lo", both "lo" and "lo1"
// match, "lo1x" does not.
int ifc_simple_match(if_clone *ifc, const char *name) {
  const char *cp = ifc->ifc_name;
  for (; *cp != '\0'; cp++, name++)
    if (*name != *cp) return 0;
  for (cp = name; *cp != '\0'; cp++)
    if (*cp < '0' || *cp > '9') return 0;
  return 1;
}

int ifc_simple_create(if_clone *ifc, char *name, size_t len, caddr_t params) {
  auto *ifcs = static_cast<ifc_simple_data *>(ifc->ifc_data);
  int unit, wildcard;
  int err = ifc_name2unit(name, &unit);
  if (err) return err;
  wildcard = unit < 0;
  // The unit is claimed before the interface is built, and given back if ifcs_create fails.
  err = ifc_alloc_unit(ifc, &unit);
  if (err) return err;
  err = ifcs->ifcs_create(ifc, unit, params);
  if (err) {
    ifc_free_unit(ifc, unit);
    return err;
  }
  // A wildcard request learns the name it got.
  if (wildcard) snprintf(name, len, "%s%d", ifc->ifc_name, unit);
  return 0;
}

int ifc_simple_destroy(if_clone *ifc, ifnet *ifp) {
  auto *ifcs = static_cast<ifc_simple_data *>(ifc->ifc_data);
  // Read before ifcs_destroy, after which ifp may be gone. The unit is freed last, so its number
  // is not reused while the old interface still exists.
  int unit = ifp->if_dunit;
  if (unit < ifcs->ifcs_minifs) return EINVAL;
  ifcs->ifcs_destroy(ifp);
  ifc_free_unit(ifc, unit);
  return 0;
}

}  // namespace bsd
