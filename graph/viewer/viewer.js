// korvid's map viewer. The page carries everything it needs: the map as JSON
// in #korvid-map, three.js and its OrbitControls as text. Module scripts
// cannot import from a file:// page's inline text, so the libraries become
// blob URLs; OrbitControls' bare import of 'three' is pointed at the blob.
//
// window.korvidView is the page's account of itself, for tests and for a
// user's console: what the scene holds, the camera, and the time it took.

const korvidView = { ready: false, error: null, timings: { script: performance.now() } };
window.korvidView = korvidView;

function showError(error) {
  korvidView.error = String((error && error.stack) || error);
  const box = document.createElement('div');
  box.id = 'error';
  box.className = 'panel';
  box.textContent = 'The map cannot be shown: ' + error;
  document.body.appendChild(box);
  console.error(error);
}

async function loadLibraries() {
  const text = (id) => document.getElementById(id).textContent;
  const moduleUrl = (source) =>
    URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  const threeUrl = moduleUrl(text('korvid-three'));
  const THREE = await import(threeUrl);
  const orbitSource = text('korvid-orbit-controls').replace(
    /from\s*['"]three['"]/,
    "from '" + threeUrl + "'"
  );
  const { OrbitControls } = await import(moduleUrl(orbitSource));
  return { THREE, OrbitControls };
}

// Blue for the first view through cyan, green and yellow to orange for the
// last: every step stays bright on the dark background.
const TIME_STOPS = [0x3f6fd8, 0x2fb4c8, 0x7fd35c, 0xf2c14e, 0xf0703c];
const RMS_STOPS = [0x4caf50, 0xcddc39, 0xffc107, 0xff5722, 0xd50000];
const PALETTE = {
  front: '#f4efe1',
  back: '#5d6470',
  world: '#8fe36b',
  suspicious: '#ff5252',
  suspiciousBack: '#8b2e2e',
  background: '#1e2227',
  noRms: '#9e9e9e',
};

function fmt(value, digits = 4) {
  if (value === null || value === undefined || !Number.isFinite(value)) return 'n/a';
  if (value !== 0 && Math.abs(value) < 1e-3) return value.toExponential(2);
  return Number(value.toFixed(digits)).toString();
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => '&#' + c.charCodeAt(0) + ';');
}

function main(THREE, OrbitControls) {
  const data = JSON.parse(document.getElementById('korvid-map').textContent);
  document.title = data.title + ' (korvid map)';
  const M = data.markers;
  const V = data.views;

  const ramp = (stops, t) => {
    const x = Math.min(Math.max(t, 0), 1) * (stops.length - 1);
    const i = Math.min(Math.floor(x), stops.length - 2);
    return new THREE.Color(stops[i]).lerp(new THREE.Color(stops[i + 1]), x - i);
  };

  // Nodes whose pose is not finite are listed in the panels but not drawn.
  const placed = (nodes) => {
    const list = [];
    for (let i = 0; i < nodes.name.length; ++i) {
      if (nodes.pose[7 * i] !== null) list.push(i);
    }
    return list;
  };
  const markers = placed(M);
  const views = placed(V);
  const positionOf = (nodes, i) =>
    new THREE.Vector3(nodes.pose[7 * i], nodes.pose[7 * i + 1], nodes.pose[7 * i + 2]);
  const rotationOf = (nodes, i) =>
    new THREE.Quaternion(
      nodes.pose[7 * i + 3],
      nodes.pose[7 * i + 4],
      nodes.pose[7 * i + 5],
      nodes.pose[7 * i + 6]
    );

  // Which view sees which marker.
  const markerViews = M.name.map(() => []);
  const viewMarkers = V.name.map(() => []);
  for (let e = 0; e + 1 < data.edges.length; e += 2) {
    viewMarkers[data.edges[e]].push(data.edges[e + 1]);
    markerViews[data.edges[e + 1]].push(data.edges[e]);
  }

  // The world frame is the world marker's, and nothing says where up is;
  // people hold cameras upright, so the mean of the views' image-up
  // directions (camera -y), snapped to the nearest axis, is taken for up.
  // Without views, the world marker is taken to hang upright on a wall.
  const upSum = new THREE.Vector3();
  for (const v of views) upSum.add(new THREE.Vector3(0, -1, 0).applyQuaternion(rotationOf(V, v)));
  const upVector = upSum.lengthSq() > 1e-12 ? upSum : new THREE.Vector3(0, -1, 0);
  const upComponents = upVector.toArray().map(Math.abs);
  const upAxis = upComponents.indexOf(Math.max(...upComponents));
  const up = new THREE.Vector3();
  up.setComponent(upAxis, Math.sign(upVector.getComponent(upAxis)) || 1);
  const [sideAxis, frontAxis] = [0, 1, 2].filter((a) => a !== upAxis);
  const sideDirection = new THREE.Vector3().setComponent(sideAxis, 1);
  const frontDirection = new THREE.Vector3().setComponent(frontAxis, 1);

  const sides = markers.map((m) => M.side[m]).sort((a, b) => a - b);
  const side = sides.length ? sides[Math.floor(sides.length / 2)] : data.markerSide;
  const box = new THREE.Box3();
  for (const m of markers) box.expandByPoint(positionOf(M, m));
  for (const v of views) box.expandByPoint(positionOf(V, v));
  if (box.isEmpty()) box.set(new THREE.Vector3(-1, -1, -1), new THREE.Vector3(1, 1, 1));
  box.expandByScalar(side);
  const centre = box.getCenter(new THREE.Vector3());
  const radius = Math.max(box.getSize(new THREE.Vector3()).length() / 2, 2 * side);

  korvidView.timings.parsed = performance.now();
  const container = document.getElementById('view');
  // No multisampling: without a GPU the browser renders in software, where
  // it would cost more than the whole scene.
  const renderer = new THREE.WebGLRenderer({ antialias: false });
  renderer.setPixelRatio(window.devicePixelRatio);
  renderer.setSize(window.innerWidth, window.innerHeight);
  container.appendChild(renderer.domElement);
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(PALETTE.background);
  const camera = new THREE.PerspectiveCamera(
    45,
    window.innerWidth / window.innerHeight,
    radius / 2000,
    radius * 40
  );
  camera.up.copy(up);
  const controls = new OrbitControls(camera, renderer.domElement);
  controls.screenSpacePanning = true;

  korvidView.timings.renderer = performance.now();
  // --- markers: the printed face (+z of the marker frame) and the back ----
  // The printed face: a black border round white, and a notch at the
  // printed top edge. The marker frame has x left and y down on the
  // printed face, so the canvas, which the plane shows with its top-left
  // at (-x, +y), appears turned by 180 degrees: the notch is drawn at the
  // canvas bottom to stand at the printed top.
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const g = canvas.getContext('2d');
  g.fillStyle = '#000';
  g.fillRect(0, 0, 64, 64);
  g.fillStyle = '#fff';
  g.fillRect(6, 6, 52, 52);
  g.fillStyle = '#000';
  g.beginPath();
  g.moveTo(26, 43);
  g.lineTo(38, 43);
  g.lineTo(32, 53);
  g.fill();
  const faceTexture = new THREE.CanvasTexture(canvas);
  faceTexture.colorSpace = THREE.SRGBColorSpace;
  const square = new THREE.PlaneGeometry(1, 1);
  const markerFront = new THREE.InstancedMesh(
    square,
    new THREE.MeshBasicMaterial({ map: faceTexture, side: THREE.FrontSide }),
    Math.max(markers.length, 1)
  );
  const markerBack = new THREE.InstancedMesh(
    square,
    new THREE.MeshBasicMaterial({ side: THREE.BackSide }),
    Math.max(markers.length, 1)
  );
  markerFront.count = markerBack.count = markers.length;
  const matrix = new THREE.Matrix4();
  markers.forEach((m, k) => {
    matrix.compose(positionOf(M, m), rotationOf(M, m), new THREE.Vector3(M.side[m], M.side[m], 1));
    markerFront.setMatrixAt(k, matrix);
    markerBack.setMatrixAt(k, matrix);
  });
  const suspicious = (m) => M.check[m] !== '';
  const rmsLimit = Math.max(1, 3 * (Number.isFinite(data.quality.rms) ? data.quality.rms : 0));
  let colourByRms = false;
  const colourMarkers = () => {
    markers.forEach((m, k) => {
      let front;
      if (colourByRms) {
        front = Number.isFinite(M.rms[m]) ? ramp(RMS_STOPS, M.rms[m] / rmsLimit) : new THREE.Color(PALETTE.noRms);
      } else if (suspicious(m)) {
        front = new THREE.Color(PALETTE.suspicious);
      } else {
        front = new THREE.Color(m === data.world ? PALETTE.world : PALETTE.front);
      }
      markerFront.setColorAt(k, front);
      markerBack.setColorAt(k, new THREE.Color(suspicious(m) ? PALETTE.suspiciousBack : PALETTE.back));
    });
    if (markers.length) markerFront.instanceColor.needsUpdate = markerBack.instanceColor.needsUpdate = true;
  };
  colourMarkers();
  const markerGroup = new THREE.Group();
  markerGroup.add(markerFront, markerBack);
  for (const mesh of [markerFront, markerBack]) mesh.computeBoundingSphere();
  scene.add(markerGroup);

  // --- views: small frusta along the path, coloured by their order --------
  // The camera frame has x right, y down, z along the line of sight; a tab
  // above the image's top edge shows which way the camera was held. All
  // frusta are one mesh, transformed here once: a software renderer (the
  // fallback of browsers without a GPU) draws 15,000 instances of a small
  // mesh a hundred times slower than one mesh of the same triangles.
  const depth = 0.6 * side;
  const halfW = 0.4 * depth;
  const halfH = 0.3 * depth;
  const apex = [0, 0, 0];
  const corner = [
    [-halfW, -halfH, depth],
    [halfW, -halfH, depth],
    [halfW, halfH, depth],
    [-halfW, halfH, depth],
  ];
  const tab = [
    [-0.5 * halfW, -halfH, depth],
    [0.5 * halfW, -halfH, depth],
    [0, -1.6 * halfH, depth],
  ];
  // Triangles of one frustum, each with the shade of its face.
  const frustumFaces = [
    [apex, corner[0], corner[1], 1.0],
    [apex, corner[1], corner[2], 0.75],
    [apex, corner[2], corner[3], 0.55],
    [apex, corner[3], corner[0], 0.75],
    [tab[0], tab[1], tab[2], 1.0],
  ];
  const trianglesPerView = frustumFaces.length;
  const frustumPositions = new Float32Array(views.length * trianglesPerView * 9);
  const frustumColours = new Float32Array(views.length * trianglesPerView * 9);
  const pathPoints = new Float32Array(views.length * 3);
  const pathColours = new Float32Array(views.length * 3);
  const local = new THREE.Vector3();
  const turn = new THREE.Quaternion();
  let at = 0;
  views.forEach((v, k) => {
    const p = positionOf(V, v);
    turn.copy(rotationOf(V, v));
    const colour = ramp(TIME_STOPS, views.length > 1 ? k / (views.length - 1) : 0);
    for (const [a, b, c, shade] of frustumFaces) {
      for (const vertex of [a, b, c]) {
        local.fromArray(vertex).applyQuaternion(turn).add(p);
        frustumPositions[at] = local.x;
        frustumPositions[at + 1] = local.y;
        frustumPositions[at + 2] = local.z;
        frustumColours[at] = colour.r * shade;
        frustumColours[at + 1] = colour.g * shade;
        frustumColours[at + 2] = colour.b * shade;
        at += 3;
      }
    }
    pathPoints.set([p.x, p.y, p.z], 3 * k);
    pathColours.set([colour.r, colour.g, colour.b], 3 * k);
  });
  // In pieces of consecutive views, which lie together along the path, so
  // that the renderer leaves out the pieces off the screen.
  const frustumMaterial = new THREE.MeshBasicMaterial({ vertexColors: true, side: THREE.DoubleSide });
  const frusta = new THREE.Group();
  const piece = 512;
  for (let first = 0; first < views.length; first += piece) {
    const from = first * trianglesPerView * 9;
    const to = Math.min(views.length, first + piece) * trianglesPerView * 9;
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(frustumPositions.subarray(from, to), 3));
    geometry.setAttribute('color', new THREE.BufferAttribute(frustumColours.subarray(from, to), 3));
    geometry.computeBoundingSphere();
    const mesh = new THREE.Mesh(geometry, frustumMaterial);
    mesh.userData.first = first;
    frusta.add(mesh);
  }
  scene.add(frusta);
  const pathGeometry = new THREE.BufferGeometry();
  pathGeometry.setAttribute('position', new THREE.BufferAttribute(pathPoints, 3));
  pathGeometry.setAttribute('color', new THREE.BufferAttribute(pathColours, 3));
  const path = new THREE.Line(
    pathGeometry,
    new THREE.LineBasicMaterial({ vertexColors: true })
  );
  scene.add(path);
  // Seen from afar a frustum is a few pixels: the views are then drawn as
  // points, a vertex each.
  const viewPoints = new THREE.Points(
    pathGeometry,
    new THREE.PointsMaterial({ size: 4, sizeAttenuation: false, vertexColors: true })
  );
  scene.add(viewPoints);
  let showViews = true;
  const pixelsPerUnit = () =>
    renderer.domElement.clientHeight /
    (2 * Math.tan((camera.fov * Math.PI) / 360) * camera.position.distanceTo(controls.target));
  // Where consecutive views lie closer than a pixel or two on the screen,
  // the points and the path are drawn through every 2nd, 4th, ... view (the
  // last always): the same picture for a fraction of the vertices.
  let pathLength = 0;
  for (let k = 3; k < pathPoints.length; k += 3) {
    pathLength += Math.hypot(
      pathPoints[k] - pathPoints[k - 3],
      pathPoints[k + 1] - pathPoints[k - 2],
      pathPoints[k + 2] - pathPoints[k - 1]
    );
  }
  const spacing = views.length > 1 ? pathLength / (views.length - 1) : 0;
  const thinned = new Map();
  let pathStep = 0;
  const thinPath = (step) => {
    if (step === pathStep) return;
    if (!thinned.has(step)) {
      const kept = [];
      for (let k = 0; k < views.length; k += step) kept.push(k);
      if (views.length && kept[kept.length - 1] !== views.length - 1) kept.push(views.length - 1);
      thinned.set(step, new THREE.Uint32BufferAttribute(kept, 1));
    }
    pathGeometry.setIndex(thinned.get(step));
    pathStep = step;
  };
  const chooseViewDetail = () => {
    const scale = pixelsPerUnit();
    const far = depth * scale < 6;
    frusta.visible = showViews && !far;
    viewPoints.visible = showViews && far;
    const apart = spacing * scale;
    thinPath(apart > 0 ? Math.min(256, 2 ** Math.max(0, Math.ceil(Math.log2(1.5 / apart)))) : 1);
  };

  korvidView.timings.views = performance.now();
  // --- the world frame ------------------------------------------------------
  const axisLength = 2 * side;
  const axes = new THREE.AxesHelper(axisLength);
  scene.add(axes);

  // --- optional layers, built when first asked for --------------------------
  let edges = null;
  const buildEdges = () => {
    const points = [];
    for (let e = 0; e + 1 < data.edges.length; e += 2) {
      const v = data.edges[e];
      const m = data.edges[e + 1];
      if (V.pose[7 * v] === null || M.pose[7 * m] === null) continue;
      points.push(...positionOf(V, v).toArray(), ...positionOf(M, m).toArray());
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(points, 3));
    edges = new THREE.LineSegments(
      geometry,
      new THREE.LineBasicMaterial({ color: 0x9fb3c8, transparent: true, opacity: 0.25 })
    );
    scene.add(edges);
  };

  // The 95 % ellipsoids of the positions: the axes and radii come with the
  // map (radius = sqrt(7.815 * eigenvalue), the 95 % quantile of chi-square
  // with three degrees of freedom); the slider magnifies them.
  let ellipsoids = null;
  let ellipsoidScale = 1;
  const buildEllipsoids = () => {
    const sphere = new THREE.IcosahedronGeometry(1, 1);
    const make = (nodes, list, colour) => {
      const mesh = new THREE.InstancedMesh(
        sphere,
        new THREE.MeshBasicMaterial({ color: colour, transparent: true, opacity: 0.35, depthWrite: false }),
        Math.max(list.length, 1)
      );
      mesh.count = list.length;
      mesh.userData = { nodes, list };
      return mesh;
    };
    ellipsoids = new THREE.Group();
    ellipsoids.add(make(M, markers, 0xffb74d), make(V, views, 0x64b5f6));
    scene.add(ellipsoids);
  };
  const placeEllipsoids = () => {
    const q = new THREE.Quaternion();
    const r = new THREE.Vector3();
    for (const mesh of ellipsoids.children) {
      const { nodes, list } = mesh.userData;
      list.forEach((i, k) => {
        const e = nodes.ellipsoid.slice(7 * i, 7 * i + 7).map((x) => x || 0);
        q.set(e[0], e[1], e[2], e[3]).normalize();
        r.set(e[4], e[5], e[6]).multiplyScalar(ellipsoidScale);
        matrix.compose(positionOf(nodes, i), q, r);
        mesh.setMatrixAt(k, matrix);
      });
      mesh.instanceMatrix.needsUpdate = true;
      mesh.computeBoundingSphere();
    }
  };

  // --- selection --------------------------------------------------------------
  const outline = new THREE.LineLoop(
    new THREE.BufferGeometry().setFromPoints([
      new THREE.Vector3(-0.5, -0.5, 0),
      new THREE.Vector3(0.5, -0.5, 0),
      new THREE.Vector3(0.5, 0.5, 0),
      new THREE.Vector3(-0.5, 0.5, 0),
    ]),
    new THREE.LineBasicMaterial({ color: 0xffeb3b, depthTest: false })
  );
  outline.renderOrder = 10;
  outline.visible = false;
  scene.add(outline);

  // --- names ------------------------------------------------------------------
  const labelLayer = document.getElementById('labels');
  const labels = [];
  const addLabel = (text, anchor, className, colour) => {
    const element = document.createElement('div');
    element.className = 'label ' + className;
    element.textContent = text;
    if (colour) element.style.color = colour;
    labelLayer.appendChild(element);
    labels.push({ element, anchor, className, width: 0, height: 0 });
  };
  // A marker's name stands above its top edge, clear of its face.
  markers.forEach((m) => {
    const anchor = positionOf(M, m).addScaledVector(up, 0.6 * M.side[m]);
    const kind = suspicious(m) ? 'suspicious' : m === data.world ? 'world' : 'marker';
    addLabel((suspicious(m) ? '\u26a0 ' : '') + M.name[m], anchor, kind);
  });
  ['x', 'y', 'z'].forEach((axis, i) => {
    const anchor = new THREE.Vector3().setComponent(i, axisLength * 1.08);
    addLabel(axis, anchor, 'axis', ['#ff5b5b', '#5bff5b', '#6b8bff'][i]);
  });
  let showNames = true;
  // Labels that would overlap one drawn already are left out, the axes,
  // the suspicious markers and the world marker first: a hall seen whole
  // would otherwise be a smear of names. Each label's size is measured
  // once.
  const rank = { axis: 0, suspicious: 1, world: 2, marker: 3 };
  labels.sort((a, b) => rank[a.className] - rank[b.className]);
  for (const label of labels) {
    label.width = label.element.offsetWidth;
    label.height = label.element.offsetHeight;
  }
  const projected = new THREE.Vector3();
  const placeLabels = () => {
    const width = renderer.domElement.clientWidth;
    const height = renderer.domElement.clientHeight;
    const taken = [];
    for (const label of labels) {
      const isAxis = label.className === 'axis';
      let shown = isAxis || (showNames && markerGroup.visible);
      let x = 0;
      let y = 0;
      if (shown) {
        projected.copy(label.anchor).project(camera);
        shown = projected.z < 1 && Math.abs(projected.x) < 1.1 && Math.abs(projected.y) < 1.1;
        x = ((projected.x + 1) / 2) * width - label.width / 2;
        y = ((1 - projected.y) / 2) * height - label.height;
      }
      if (shown && !isAxis) {
        shown = !taken.some(
          (r) => x < r.x + r.w && r.x < x + label.width && y < r.y + r.h && r.y < y + label.height
        );
      }
      if (!shown) {
        label.element.style.display = 'none';
        continue;
      }
      if (!isAxis) taken.push({ x, y, w: label.width, h: label.height });
      label.element.style.display = '';
      label.element.style.transform = 'translate(' + x.toFixed(1) + 'px,' + y.toFixed(1) + 'px)';
    }
  };

  korvidView.timings.labels = performance.now();
  // --- panels -----------------------------------------------------------------
  const q = data.quality;
  const suspiciousMarkers = M.name.map((_, m) => m).filter(suspicious);
  const nodeLink = (kind, i) =>
    '<a data-kind="' + kind + '" data-index="' + i + '">' +
    escapeHtml((kind === 'marker' ? M : V).name[i]) + '</a>';
  let quality =
    '<div class="title">' + escapeHtml(data.title) + '</div>' +
    '<div>' + q.markers + ' markers, ' + q.views + ' views, reprojection RMS ' + fmt(q.rms, 2) +
    ' px, sigma0 ' + fmt(q.sigma0, 2) + ' px</div>';
  if (q.worst >= 0) quality += '<div>worst marker ' + nodeLink('marker', q.worst) + ' (' + fmt(M.rms[q.worst], 2) + ' px)</div>';
  if (data.world >= 0) quality += '<div>world frame: marker ' + nodeLink('marker', data.world) + '</div>';
  quality += '<div>axes x red, y green, z blue, ' + fmt(axisLength) + ' long; lengths in ' +
    escapeHtml(data.unit) + ' (marker side ' + fmt(data.markerSide) + ')</div>';
  if (suspiciousMarkers.length) {
    quality += '<div class="suspicious">' + suspiciousMarkers.length + ' suspicious: ' +
      suspiciousMarkers.slice(0, 12).map((m) => nodeLink('marker', m)).join(', ') +
      (suspiciousMarkers.length > 12 ? ' …' : '') + '</div>';
  }
  const qualityPanel = document.getElementById('quality');
  qualityPanel.innerHTML = quality;

  const legend = document.getElementById('legend');
  const gradient = (stops) =>
    'linear-gradient(to right,' + stops.map((c) => '#' + c.toString(16).padStart(6, '0')).join(',') + ')';
  const swatch = (colour, text) => '<span class="swatch" style="background:' + colour + '"></span>' + text;
  const drawLegend = () => {
    let html = '<div>views, first to last</div><div class="bar" style="background:' + gradient(TIME_STOPS) + '"></div>';
    if (colourByRms) {
      html += '<div>marker RMS</div><div class="bar" style="background:' + gradient(RMS_STOPS) +
        '"></div><div class="row"><span>0</span><span>' + fmt(rmsLimit, 2) + ' px</span></div>';
    } else {
      html += '<div>' + swatch(PALETTE.front, 'printed face') + ' ' + swatch(PALETTE.back, 'back') + '</div>' +
        '<div>' + swatch(PALETTE.world, 'world marker') + ' ' + swatch(PALETTE.suspicious, 'suspicious') + '</div>';
    }
    legend.innerHTML = html;
  };
  drawLegend();

  const info = document.getElementById('info');
  const listNames = (kind, indices) => {
    const shown = indices.slice(0, 40).map((i) => nodeLink(kind, i)).join(', ');
    return shown + (indices.length > 40 ? ' … and ' + (indices.length - 40) + ' more' : '') || 'none';
  };
  const angleDeg = (quaternion) => (2 * Math.acos(Math.min(1, Math.abs(quaternion.w))) * 180) / Math.PI;
  const poseRows = (nodes, i) => {
    if (nodes.pose[7 * i] === null) return '<tr><td>pose</td><td>not finite</td></tr>';
    const p = positionOf(nodes, i);
    const r = rotationOf(nodes, i);
    const axis = new THREE.Vector3(r.x, r.y, r.z);
    if (axis.lengthSq() > 0) axis.normalize().multiplyScalar(Math.sign(r.w) || 1);
    const sp = nodes.sigmaPosition.slice(3 * i, 3 * i + 3);
    const sa = nodes.sigmaAngleDeg.slice(3 * i, 3 * i + 3);
    return '<tr><td>position</td><td>' + [p.x, p.y, p.z].map((x) => fmt(x)).join(' ') + '</td></tr>' +
      '<tr><td>rotation</td><td>' + fmt(angleDeg(r), 2) + '° about ' + axis.toArray().map((x) => fmt(x, 3)).join(' ') + '</td></tr>' +
      '<tr><td>σ position</td><td>' + sp.map((x) => fmt(x)).join(' ') + ' (x y z)</td></tr>' +
      '<tr><td>σ angle</td><td>' + sa.map((x) => fmt(x, 3)).join(' ') + ' ° (about x y z)</td></tr>';
  };
  let selected = null;
  const select = (kind, i) => {
    selected = kind ? { kind, index: i } : null;
    if (!kind) {
      info.hidden = true;
      outline.visible = false;
      requestRender();
      return;
    }
    const nodes = kind === 'marker' ? M : V;
    let html = '<h3>' + (kind === 'marker' ? 'marker ' : 'view ') + escapeHtml(nodes.name[i]) + '</h3><table>';
    if (kind === 'marker') {
      if (i === data.world) html += '<tr><td></td><td>the world marker</td></tr>';
      html += '<tr><td>side</td><td>' + fmt(M.side[i]) + '</td></tr>';
    } else {
      html += '<tr><td>image</td><td>' + (V.image[i] === null ? 'not known' : escapeHtml(V.image[i])) + '</td></tr>';
      html += '<tr><td>order</td><td>' + (i + 1) + ' of ' + V.name.length + '</td></tr>';
    }
    html += poseRows(nodes, i);
    html += '<tr><td>RMS</td><td>' + fmt(nodes.rms[i], 2) + ' px</td></tr>';
    if (kind === 'marker' && suspicious(i)) html += '<tr><td>check</td><td class="reason">' + escapeHtml(M.check[i]) + '</td></tr>';
    html += kind === 'marker'
      ? '<tr><td>seen by</td><td class="list">' + markerViews[i].length + ' views: ' + listNames('view', markerViews[i]) + '</td></tr>'
      : '<tr><td>sees</td><td class="list">' + viewMarkers[i].length + ' markers: ' + listNames('marker', viewMarkers[i]) + '</td></tr>';
    info.innerHTML = html + '</table>';
    info.hidden = false;
    if (nodes.pose[7 * i] !== null) {
      const size = kind === 'marker' ? 1.25 * M.side[i] : 2.4 * halfW;
      outline.position.copy(positionOf(nodes, i));
      outline.quaternion.copy(rotationOf(nodes, i));
      if (kind === 'view') outline.position.add(new THREE.Vector3(0, 0, depth).applyQuaternion(outline.quaternion));
      outline.scale.set(size, kind === 'marker' ? size : size * 0.75, 1);
      outline.visible = true;
    }
    requestRender();
  };
  for (const panel of [qualityPanel, info]) {
    panel.addEventListener('click', (event) => {
      const link = event.target.closest('a[data-kind]');
      if (link) select(link.dataset.kind, Number(link.dataset.index));
    });
  }

  // --- picking: a click that did not drag ---------------------------------------
  const raycaster = new THREE.Raycaster();
  const pick = (clientX, clientY) => {
    const rect = renderer.domElement.getBoundingClientRect();
    const ndc = new THREE.Vector2(
      ((clientX - rect.left) / rect.width) * 2 - 1,
      -((clientY - rect.top) / rect.height) * 2 + 1
    );
    raycaster.setFromCamera(ndc, camera);
    const targets = [];
    if (markerGroup.visible) targets.push(markerFront, markerBack);
    if (frusta.visible) targets.push(...frusta.children);
    if (viewPoints.visible) targets.push(viewPoints);
    raycaster.params.Points.threshold = 4 / pixelsPerUnit();
    const hit = raycaster.intersectObjects(targets, false)[0];
    if (!hit) return null;
    if (hit.object === viewPoints) return { kind: 'view', index: views[hit.index] };
    if (hit.object.parent === frusta) {
      return { kind: 'view', index: views[hit.object.userData.first + Math.floor(hit.faceIndex / trianglesPerView)] };
    }
    return { kind: 'marker', index: markers[hit.instanceId] };
  };
  let pressed = null;
  renderer.domElement.addEventListener('pointerdown', (event) => {
    pressed = { x: event.clientX, y: event.clientY };
  });
  renderer.domElement.addEventListener('pointerup', (event) => {
    if (!pressed || Math.hypot(event.clientX - pressed.x, event.clientY - pressed.y) > 4) return;
    pressed = null;
    const hit = pick(event.clientX, event.clientY);
    if (hit) select(hit.kind, hit.index);
    else select(null);
  });

  // A double click turns the orbit round what it hits, from `distance`
  // (default: as far as now).
  const focus = (kind, i, distance) => {
    const nodes = kind === 'marker' ? M : V;
    if (i < 0 || nodes.pose[7 * i] === null) return;
    const offset = camera.position.clone().sub(controls.target);
    if (distance) offset.setLength(distance);
    controls.target.copy(positionOf(nodes, i));
    camera.position.copy(controls.target).add(offset);
    controls.update();
    requestRender();
  };
  renderer.domElement.addEventListener('dblclick', (event) => {
    const hit = pick(event.clientX, event.clientY);
    if (hit) focus(hit.kind, hit.index);
  });

  // --- camera presets -----------------------------------------------------------
  const distance = radius / Math.sin((camera.fov * Math.PI) / 360);
  const lookFrom = (direction) => {
    camera.position.copy(centre).addScaledVector(direction.clone().normalize(), distance);
    controls.target.copy(centre);
    controls.update();
    requestRender();
  };
  const presets = {
    // A tiny offset keeps the direction of "up on the screen" defined.
    top: () => lookFrom(up.clone().addScaledVector(frontDirection, 1e-3)),
    front: () => lookFrom(frontDirection),
    side: () => lookFrom(sideDirection),
    fit: () => lookFrom(frontDirection.clone().addScaledVector(sideDirection, 0.5).addScaledVector(up, 0.7)),
  };
  for (const name of Object.keys(presets)) {
    document.getElementById('view-' + name).addEventListener('click', presets[name]);
  }

  // --- the layer switches -------------------------------------------------------
  const toggle = (id, apply) => {
    const box = document.getElementById(id);
    box.addEventListener('change', () => {
      apply(box.checked);
      requestRender();
    });
  };
  toggle('show-names', (on) => (showNames = on));
  toggle('show-markers', (on) => (markerGroup.visible = on));
  toggle('show-views', (on) => (showViews = on));
  toggle('show-path', (on) => (path.visible = on));
  toggle('show-edges', (on) => {
    if (on && !edges) buildEdges();
    if (edges) edges.visible = on;
  });
  toggle('colour-rms', (on) => {
    colourByRms = on;
    colourMarkers();
    drawLegend();
  });
  const scaleSlider = document.getElementById('ellipsoid-scale');
  const scaleText = document.getElementById('ellipsoid-scale-text');
  toggle('show-ellipsoids', (on) => {
    if (on && !ellipsoids) {
      buildEllipsoids();
      placeEllipsoids();
    }
    if (ellipsoids) ellipsoids.visible = on;
  });
  scaleSlider.addEventListener('input', () => {
    ellipsoidScale = Math.pow(10, Number(scaleSlider.value));
    scaleText.textContent = '×' + Number(ellipsoidScale.toPrecision(2));
    if (ellipsoids) placeEllipsoids();
    requestRender();
  });

  // --- drawing on demand ----------------------------------------------------------
  let frameRequested = false;
  // While the camera moves the names are hidden (a few hundred elements
  // moved every frame cost more than the scene), and a renderer without a
  // GPU draws at half resolution; both come back when it stops.
  const glInfo = renderer.getContext().getExtension('WEBGL_debug_renderer_info');
  const rendererName = glInfo ? renderer.getContext().getParameter(glInfo.UNMASKED_RENDERER_WEBGL) : '';
  const software = /swiftshader|llvmpipe|softpipe|software/i.test(rendererName);
  let moving = false;
  const setMoving = (on) => {
    if (on === moving) return;
    moving = on;
    labelLayer.style.visibility = on ? 'hidden' : '';
    if (software) renderer.setPixelRatio(window.devicePixelRatio * (on ? 0.5 : 1));
  };
  const render = () => {
    frameRequested = false;
    chooseViewDetail();
    renderer.render(scene, camera);
    if (!moving) placeLabels();
  };
  function requestRender() {
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(render);
  }
  controls.addEventListener('change', requestRender);
  controls.addEventListener('start', () => setMoving(true));
  controls.addEventListener('end', () => {
    setMoving(false);
    requestRender();
  });
  window.addEventListener('resize', () => {
    camera.aspect = window.innerWidth / window.innerHeight;
    camera.updateProjectionMatrix();
    renderer.setSize(window.innerWidth, window.innerHeight);
    requestRender();
  });
  presets.fit();
  korvidView.timings.scene = performance.now();
  render();

  // Waits for the GPU to finish what was drawn: reading a pixel back does.
  const gl = renderer.getContext();
  const finish = () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
  finish();

  Object.assign(korvidView, {
    // Milliseconds from the start of the page's navigation to the first
    // frame drawn.
    loadMs: performance.now(),
    markerNames: markers.map((m) => M.name[m]),
    viewNames: views.map((v) => V.name[v]),
    instances: () => ({ markers: markerFront.count, backs: markerBack.count, views: frusta.children.reduce((n, mesh) => n + mesh.geometry.attributes.position.count, 0) / (3 * trianglesPerView),
      viewPoints: viewPoints.geometry.attributes.position.count,
    }),
    up: up.toArray(),
    palette: PALETTE,
    // The camera as the last frame used it: column-major 4x4 matrices and
    // the canvas size in CSS pixels.
    camera: () => ({
      projection: camera.projectionMatrix.toArray(),
      worldToCamera: camera.matrixWorldInverse.toArray(),
      position: camera.position.toArray(),
      width: renderer.domElement.clientWidth,
      height: renderer.domElement.clientHeight,
    }),
    select: (kind, name) => {
      const nodes = kind === 'marker' ? M : V;
      select(kind, nodes.name.indexOf(name));
    },
    selected: () => selected && { kind: selected.kind, name: (selected.kind === 'marker' ? M : V).name[selected.index] },
    focus: (kind, name, distance) => {
      focus(kind, (kind === 'marker' ? M : V).name.indexOf(name), distance);
      render();
    },
    // Moves the camera towards the target to `factor` of its distance.
    zoom: (factor) => {
      camera.position.sub(controls.target).multiplyScalar(factor).add(controls.target);
      controls.update();
      render();
    },
    software,
    rendererName,
    viewDetail: () => (frusta.visible ? 'frusta' : viewPoints.visible ? 'points' : 'hidden'),
    preset: (name) => {
      presets[name]();
      render();
      finish();
    },
    render: () => {
      render();
      finish();
    },
    // Turns the camera round the target for `frames` animation frames, as
    // a drag turns it, and returns the frames per second and the mean
    // milliseconds that drawing a frame took (till the GPU was done).
    measureOrbit: (frames = 120) =>
      new Promise((resolve) => {
        let drawn = 0;
        let drawing = 0;
        const start = performance.now();
        setMoving(true);
        const step = () => {
          const t0 = performance.now();
          const offset = camera.position.clone().sub(controls.target).applyAxisAngle(up, (2 * Math.PI) / frames);
          camera.position.copy(controls.target).add(offset);
          camera.lookAt(controls.target);
          render();
          finish();
          drawing += performance.now() - t0;
          if (++drawn < frames) {
            requestAnimationFrame(step);
          } else {
            const seconds = (performance.now() - start) / 1000;
            setMoving(false);
            render();
            resolve({ fps: frames / seconds, drawMs: drawing / frames });
          }
        };
        requestAnimationFrame(step);
      }),
  });
  korvidView.ready = true;
}

try {
  const { THREE, OrbitControls } = await loadLibraries();
  korvidView.timings.libraries = performance.now();
  main(THREE, OrbitControls);
} catch (error) {
  showError(error);
}
