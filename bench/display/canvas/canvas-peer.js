// The workloads of against-canvas.sh on a Canvas 2D API (@napi-rs/canvas, Skia's CPU raster):
//   node canvas-peer.js PEER_FOLDER IMAGE_PNG WORKLOAD FRAMES [PIXELS_OUT]
// prints "WORKLOAD ms1 ms2 …" (each frame's calls and getImageData); `image PEER_FOLDER OUT.png` writes the
// 256² image both sides draw.
'use strict';

const fs = require('fs');
const path = require('path');
const { W, H, shapes } = require('./shapes.js');

const [folder, image, workload, frames, pixelsOut] = process.argv.slice(2);
const { createCanvas, loadImage } = require(path.join(folder, 'node_modules', '@napi-rs', 'canvas'));

const css = (c) => `rgba(${Math.round(c[0] * 255)}, ${Math.round(c[1] * 255)}, ${Math.round(c[2] * 255)}, ${c[3]})`;

if (image === 'image') {
  const made = createCanvas(256, 256);
  const g = made.getContext('2d');
  for (let y = 0; y < 256; y += 32)
    for (let x = 0; x < 256; x += 32) {
      g.fillStyle = `rgb(${x}, ${y}, ${255 - x})`;
      g.fillRect(x, y, 32, 32);
    }
  g.strokeStyle = 'white';
  g.lineWidth = 6;
  g.beginPath();
  g.arc(128, 128, 90, 0, 2 * Math.PI);
  g.stroke();
  fs.writeFileSync(workload, made.toBuffer('image/png'));
  process.exit(0);
}

const canvas = createCanvas(W, H);
const ctx = canvas.getContext('2d');
const white = () => {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.fillStyle = 'white';
  ctx.fillRect(0, 0, W, H);
};
const circle = (c) => {
  ctx.fillStyle = css(c.color);
  ctx.beginPath();
  ctx.arc(c.x, c.y, c.radius, 0, 2 * Math.PI);
  ctx.fill();
};
const paragraph = (p) => {
  ctx.font = `${p.size}px sans-serif`;
  ctx.fillStyle = 'black';
  ctx.textBaseline = 'top';
  const line = p.size * 1.2;
  let y = p.y, text = '';
  for (const word of p.text.split(' ')) {
    const next = text ? `${text} ${word}` : word;
    if (text && ctx.measureText(next).width > p.width) {
      ctx.fillText(text, p.x, y);
      y += line;
      text = word;
    } else text = next;
  }
  if (text) ctx.fillText(text, p.x, y);
};

let texture = null;
const draw = {
  circles: (all) => all.forEach(circle),
  beziers(all) {
    ctx.lineWidth = 3;
    for (const b of all) {
      const p = b.points.map((v) => Number(v.toFixed(1)));
      ctx.strokeStyle = css(b.color);
      ctx.beginPath();
      ctx.moveTo(p[0], p[1]);
      ctx.bezierCurveTo(p[2], p[3], p[4], p[5], p[6], p[7]);
      ctx.stroke();
    }
  },
  bigPath(points) {
    ctx.fillStyle = css([0.2, 0.3, 0.8, 1]);
    ctx.beginPath();
    ctx.moveTo(points[0][0], points[0][1]);
    for (let i = 1; i < points.length; ++i) ctx.lineTo(points[i][0], points[i][1]);
    ctx.closePath();
    ctx.fill();
  },
  gradients(all) {
    for (const g of all) {
      const p = g.points;
      const made = g.radial ? ctx.createRadialGradient(p[0], p[1], 0, p[0], p[1], p[2]) : ctx.createLinearGradient(...p);
      for (const s of g.stops) made.addColorStop(s[0], css(s.slice(1)));
      ctx.fillStyle = made;
      ctx.fillRect(g.x, g.y, g.w, g.h);
    }
  },
  images(all) {
    for (const m of all) {
      ctx.setTransform(m.c, m.s, -m.s, m.c, m.tx, m.ty);
      ctx.drawImage(texture, 0, 0, 256, 256, -m.size / 2, -m.size / 2, m.size, m.size);
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
  },
  texts(all) {
    ctx.fillStyle = 'black';
    ctx.textBaseline = 'top';
    for (const t of all) {
      ctx.font = `${t.size}px sans-serif`;
      ctx.fillText(t.text, t.x, t.y);
    }
  },
  paragraphs: (all) => all.forEach(paragraph),
  blurred(all) {
    const layer = createCanvas(W, H);
    const g = layer.getContext('2d');
    for (const b of all) {
      g.fillStyle = css(b.color);
      g.fillRect(b.x, b.y, b.w, b.h);
    }
    ctx.filter = 'blur(20px)';
    ctx.drawImage(layer, 0, 0);
    ctx.filter = 'none';
  },
  clipped(all) {
    for (const c of all) {
      ctx.save();
      ctx.beginPath();
      ctx.rect(...c.clip);
      ctx.clip();
      circle(c);
      ctx.restore();
    }
  },
  tiles(all) {
    for (const t of all) {
      ctx.fillStyle = css(t.color);
      ctx.fillRect(t.x, t.y, t.w, t.h);
    }
  },
  empty() {},
  dot(all) {
    draw.tiles(all);
  },
};

(async () => {
  texture = await loadImage(fs.readFileSync(image));
  const input = shapes[workload]();
  const times = [];
  let read = null;
  for (let frame = -3; frame < Number(frames); ++frame) {
    const started = performance.now();
    if (workload !== 'empty' && workload !== 'dot') white();
    draw[workload](input);
    read = ctx.getImageData(0, 0, W, H);
    if (frame >= 0) times.push(performance.now() - started);
  }
  console.log(`${workload} ${times.map((t) => t.toFixed(3)).join(' ')}`);
  if (pixelsOut) fs.writeFileSync(pixelsOut, Buffer.from(read.data.buffer, read.data.byteOffset, read.data.byteLength));
})();
